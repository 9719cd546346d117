#pragma once

// The application object of the desktop program: prepares the toolkit, shows the progress dialog
// modally and keeps its outcome. main() has already set up the text locale and libcurl, before
// any window or worker exists. There is no main loop beyond the dialog's own: when the dialog
// ends, the program ends, and a worker still running ends with it.

#include <wx/app.h>

#include <optional>

#include "downloader/download_run.h"

namespace quorin::common::cloud::gui {

class BootstrapApp final : public wxApp {
public:
    // With `fixedAnswer` (--yes / --no) the question whether to install now is not asked.
    BootstrapApp(std::optional<bool> fixedAnswer, RunMaker makeRun);

    // Shows the dialog until it ends; returns false, so that no main loop follows.
    bool OnInit() override;
    // The terminal front end's statuses: 0 after a finished hand-over, 1 otherwise.
    int status() const { return status_; }

    // The toolkit's own assertions go to the log instead of a message box over the dialog.
    void OnAssertFailure(const wxChar* file, int line, const wxChar* function,
                         const wxChar* condition, const wxChar* message) override;

private:
    std::optional<bool> fixedAnswer_;
    RunMaker makeRun_;
    int status_ = 1;
};

// Opens the dialog on the display and returns the exit status once it has ended; nullopt when
// the display cannot be opened (the caller then uses the terminal). The toolkit is left
// initialised: the caller ends the process without tearing it down.
std::optional<int> runWindowFrontEnd(int argc, char** argv, std::optional<bool> fixedAnswer,
                                     RunMaker makeRun);

}  // namespace quorin::common::cloud::gui
