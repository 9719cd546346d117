#include "app/gui/bootstrap_app.h"

#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>

#include <memory>
#include <utility>

#include "app/gui/progress_dialog.h"
#include "support/logging.h"

namespace quorin::common::cloud::gui {
namespace {

// The toolkit's diagnostics ("cannot load image", GTK warnings it relays) belong in the log, not
// in message boxes the user cannot act on.
class LogForwarder final : public wxLog {
protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override {
        if (level <= wxLOG_Warning) {
            LOG_AT(WARNING) << "wxWidgets: " << text.utf8_string();
        } else {
            LOG_AT(DEBUG) << "wxWidgets: " << text.utf8_string();
        }
    }
};

}  // namespace

BootstrapApp::BootstrapApp(std::optional<bool> fixedAnswer, RunMaker makeRun)
    : fixedAnswer_(fixedAnswer), makeRun_(std::move(makeRun)) {}

bool BootstrapApp::OnInit() {
    // wxWidgets owns its log target and image handlers.
    wxLog::SetActiveTarget(std::make_unique<LogForwarder>().release());
    wxImage::AddHandler(std::make_unique<wxPNGHandler>().release());
    SetAppName("quorin-bootstrap");
    SetAppDisplayName("Zelto");

    ProgressDialog dialog(makeRun_, fixedAnswer_);
    SetTopWindow(&dialog);
    dialog.runModal();
    const BootstrapDlg& logic = dialog.logic();
    status_ = logic.finished() && !logic.failed() ? 0 : 1;
    SetTopWindow(nullptr);
    return false;
}

void BootstrapApp::OnAssertFailure(const wxChar* file, int line, const wxChar* function,
                                   const wxChar* condition, const wxChar* message) {
    LOG_AT(ERROR) << "wxWidgets assertion " << wxString(condition).utf8_string() << " failed in "
                  << wxString(function).utf8_string() << " (" << wxString(file).utf8_string() << ":"
                  << line << "): " << wxString(message).utf8_string();
}

std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     RunMaker makeRun) {
    auto app = std::make_unique<BootstrapApp>(fixedAnswer, std::move(makeRun));
    BootstrapApp& bootstrap = *app;
    // From here wxWidgets owns the application object, also when it cannot start.
    wxApp::SetInstance(app.release());
    if (!wxEntryStart(argc, argv)) {
        return std::nullopt;
    }
    bootstrap.CallOnInit();
    return bootstrap.status();
}

}  // namespace quorin::common::cloud::gui
