#include "app/gui/proxy_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/gui/app_icon.h"

namespace quorin::common::cloud::gui {
namespace {

// The template, in dialog units.
constexpr int kWidth = 316;
constexpr int kHeight = 183;
constexpr int kMargin = 7;

struct Place {
    int x;
    int y;
    int width;
    int height;
};

// Places controls at their template positions, widening any whose text needs more room and
// pushing what lies below a row that had to grow taller; then sizes the window to hold all.
class TemplateLayout {
public:
    explicit TemplateLayout(wxWindow& dialog) : dialog_(dialog) {}

    void place(wxWindow* control, Place at) {
        const wxSize best = control->GetBestSize();
        const wxPoint origin = units(at.x, at.y);
        const wxPoint templateSize = units(at.width, at.height);
        const int top = origin.y + shiftAbove(at.y);
        const int width = std::max(templateSize.x, best.x);
        const int height = std::max(templateSize.y, best.y);
        control->SetSize(origin.x, top, width, height);
        rows_.push_back({at.y + at.height, top + height - (origin.y + templateSize.y)});
        right_ = std::max(right_, origin.x + width);
        bottom_ = std::max(bottom_, top + height);
    }

    // Grows the template's client size to what was placed, plus the margin.
    void fitWindow() {
        const wxPoint size = units(kWidth, kHeight);
        const wxPoint margin = units(kMargin, kMargin);
        const wxSize client(std::max(size.x, right_ + margin.x), std::max(size.y, bottom_ + margin.y));
        dialog_.SetClientSize(client);
        dialog_.SetMinClientSize(client);
    }

private:
    struct Row {
        int templateBottom;  // dialog units
        int grownBy;         // pixels
    };

    wxPoint units(int x, int y) const { return dialog_.ConvertDialogToPixels(wxPoint(x, y)); }

    // How far rows that end above `templateTop` have pushed it down.
    int shiftAbove(int templateTop) const {
        int shift = 0;
        for (const Row& row : rows_) {
            if (row.templateBottom <= templateTop) {
                shift = std::max(shift, row.grownBy);
            }
        }
        return shift;
    }

    wxWindow& dialog_;
    std::vector<Row> rows_;
    int right_ = 0;
    int bottom_ = 0;
};

wxStaticText* text(wxWindow* parent, std::wstring_view label) {
    return new wxStaticText(parent, wxID_ANY, wxString(label.data(), label.size()));
}

}  // namespace

ProxyDialog::ProxyDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY,
               wxString(kProxyDialogCaption.data(), kProxyDialogCaption.size())) {
    SetIcons(appIcons());
    createControls();
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { onCancel(); });
}

int ProxyDialog::ShowModal() {
    CentreOnParent();
    proxy_->SetFocus();
    return wxDialog::ShowModal();
}

void ProxyDialog::createControls() {
    TemplateLayout layout(*this);
    layout.place(text(this, kProxyDialogExplanation[0]), {17, 16, 245, 8});
    layout.place(text(this, kProxyDialogExplanation[1]), {20, 29, 41, 8});
    layout.place(text(this, kProxyDialogExplanation[2]), {20, 40, 41, 8});
    layout.place(text(this, kProxyDialogExplanation[3]), {20, 51, 41, 8});
    layout.place(text(this, kProxyDialogExplanation[4]), {20, 62, 117, 8});

    useProxy_ = new wxCheckBox(this, wxID_ANY,
                               wxString(kProxyDialogCheckBoxText.data(), kProxyDialogCheckBoxText.size()));
    useProxy_->SetValue(form_.enabled());
    layout.place(useProxy_, {20, 81, 79, 10});
    layout.place(text(this, kProxyDialogFieldLabel), {23, 96, 22, 9});
    proxy_ = new wxTextCtrl(this, wxID_ANY);
    // ChangeValue: filling the field is not typing, so it must not tick the box.
    proxy_->ChangeValue(wxString(form_.proxy()));
    layout.place(proxy_, {47, 94, 222, 16});
    layout.place(text(this, kProxyDialogFormatHint), {96, 113, 173, 8});

    wxStaticText* help = text(this, kProxyDialogHelpText);
    help->Wrap(ConvertDialogToPixels(wxSize(270, 0)).x);
    layout.place(help, {24, 130, 270, 18});
    const std::wstring address = proxyHelpAddress();
    if (!address.empty()) {
        wxStaticText* link = text(this, address);
        link->SetForegroundColour(wxColour(0, 0, 255));
        layout.place(link, {96, 149, 84, 8});
    }

    auto* ok = new wxButton(this, wxID_OK, wxString(kProxyDialogOkText.data(), kProxyDialogOkText.size()));
    auto* cancel = new wxButton(this, wxID_CANCEL,
                                wxString(kProxyDialogCancelText.data(), kProxyDialogCancelText.size()));
    ok->SetDefault();
    layout.place(ok, {205, 162, 50, 14});
    layout.place(cancel, {259, 162, 50, 14});
    layout.fitWindow();

    useProxy_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& event) {
        form_.clickCheckBox(event.IsChecked());
    });
    proxy_->Bind(wxEVT_TEXT, [this](wxCommandEvent&) {
        form_.changeText(proxy_->GetValue().ToStdWstring());
        useProxy_->SetValue(form_.enabled());
    });
    ok->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onOk(); });
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { onCancel(); });
}

void ProxyDialog::onOk() {
    form_.ok();
    EndModal(wxID_OK);
}

void ProxyDialog::onCancel() {
    form_.cancel();
    if (IsModal()) {
        EndModal(wxID_CANCEL);
    }
}

}  // namespace quorin::common::cloud::gui
