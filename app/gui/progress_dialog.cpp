#include "app/gui/progress_dialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <utility>

#include "app/gui/app_icon.h"
#include "app/gui/proxy_dialog.h"
#include "app/gui/state_bar.h"
#include "app/gui/ui_thread_window.h"

namespace quorin::common::cloud::gui {
namespace {

// The template, in dialog units.
constexpr int kWidth = 321;
constexpr int kMargin = 7;
constexpr int kStatusTop = 7;
constexpr int kStatusHeight = 17;
constexpr int kBarTop = 28;
constexpr int kBarHeight = 16;
constexpr int kTextsTop = 50;
constexpr int kTextHeight = 8;
constexpr int kLeftTextX = 20;
constexpr int kRightTextEndFromRight = 25;  // the right text ends at 296 of 321
constexpr int kTextWidth = 138;
constexpr int kButtonsTop = 67;
constexpr int kButtonWidth = 60;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 5;
// Ours: room between the texts under the bar and the error text, and its lines.
constexpr int kErrorGap = 4;
constexpr int kErrorLines = 3;

// The status line's font: the template asks for an 18-pixel font of weight 550 over its 8-point
// dialog font; the same proportion over the desktop's font, semi-bold (600): GTK's style sheets
// cannot name a weight between the named ones.
constexpr double kStatusFontScale = 1.4;

int bestWidth(const wxWindow* window) { return window->GetBestSize().x; }
int bestHeight(const wxWindow* window) { return window->GetBestSize().y; }

}  // namespace

ProgressDialog::ProgressDialog(RunMaker makeRun, std::optional<bool> fixedAnswer)
    : wxDialog(nullptr, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX),
      fixedAnswer_(fixedAnswer),
      window_(UiThreadWindow::create(*this, [this](const platform::Message& message) {
          logic_.handleMessage(message);
      })),
      logic_(*this, clock_,
             [this, makeRun = std::move(makeRun)] { return makeRun(window_); }),
      closeTimer_(this) {
    SetBackgroundColour(*wxWHITE);
    SetIcons(appIcons());
    createControls();
    Bind(wxEVT_SIZE, &ProgressDialog::onSize, this);
    Bind(wxEVT_CHAR_HOOK, &ProgressDialog::onCharHook, this);
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { logic_.OnExit(); });
    Bind(wxEVT_TIMER, &ProgressDialog::onCloseTimer, this, closeTimer_.GetId());
    action_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { logic_.OnActionButton(); });
    exit_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { logic_.OnExit(); });
}

ProgressDialog::~ProgressDialog() {
    // Messages posted from now on are dropped; a worker's question reads No.
    window_->close();
    closeTimer_.Stop();
}

void ProgressDialog::createControls() {
    status_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE);
    wxFont statusFont = GetFont();
    statusFont.SetFractionalPointSize(statusFont.GetFractionalPointSize() * kStatusFontScale);
    statusFont.SetWeight(wxFONTWEIGHT_SEMIBOLD);
    status_->SetFont(statusFont);
    bar_ = new StateBar(this, wxID_ANY);
    left_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                             wxALIGN_LEFT | wxST_NO_AUTORESIZE);
    right_ = new wxStaticText(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                              wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
    // Read-only but selectable, so that a user can copy the reason into a support request.
    error_ = new wxTextCtrl(this, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                            wxTE_MULTILINE | wxTE_READONLY | wxTE_WORDWRAP | wxBORDER_NONE);
    error_->SetBackgroundColour(*wxWHITE);
    error_->Hide();
    action_ = new wxButton(this, wxID_ANY, wxString());
    exit_ = new wxButton(this, wxID_ANY, wxString());
    action_->SetDefault();
}

void ProgressDialog::runModal() {
    logic_.OnInitDialog();
    layOut();
    Centre();
    if (action_->IsShown()) {
        action_->SetFocus();
    } else {
        exit_->SetFocus();
    }
    if (!ended_) {
        ShowModal();
    }
}

wxSize ProgressDialog::requiredClientSize() const {
    const auto units = [this](int x, int y) { return ConvertDialogToPixels(wxSize(x, y)); };
    const int margin = units(kMargin, 0).x;
    int width = units(kWidth, 0).x;
    width = std::max(width, bestWidth(status_) + 2 * margin);
    const int textsWidth = units(kLeftTextX, 0).x + std::max(units(kTextWidth, 0).x, bestWidth(left_)) +
                           std::max(units(kTextWidth, 0).x, bestWidth(right_)) +
                           units(kRightTextEndFromRight, 0).x;
    width = std::max(width, textsWidth);
    const int buttonsWidth = std::max(units(kButtonWidth, 0).x, bestWidth(action_)) +
                             units(kButtonGap, 0).x +
                             std::max(units(kButtonWidth, 0).x, bestWidth(exit_)) + 2 * margin;
    width = std::max(width, buttonsWidth);

    int height = units(0, kButtonsTop + kButtonHeight + kMargin).y;
    height += std::max(0, bestHeight(status_) - units(0, kStatusHeight).y);
    height += std::max(0, std::max(bestHeight(left_), bestHeight(right_)) - units(0, kTextHeight).y);
    height += std::max(0, std::max(bestHeight(action_), bestHeight(exit_)) - units(0, kButtonHeight).y);
    if (error_->IsShown()) {
        height += units(0, kErrorGap).y + error_->GetCharHeight() * kErrorLines + units(0, kErrorGap).y;
    }
    return wxSize(width, height);
}

void ProgressDialog::layOut() {
    const wxSize required = requiredClientSize();
    SetMinClientSize(required);
    // Before the window shows, its size is the toolkit's default, not one the user chose.
    const wxSize current = IsShown() ? GetClientSize() : wxSize(0, 0);
    const wxSize wanted(std::max(current.x, required.x), std::max(current.y, required.y));
    if (wanted != GetClientSize()) {
        SetClientSize(wanted);  // the size event places the controls
    }
    placeControls(GetClientSize());
}

void ProgressDialog::placeControls(const wxSize& client) {
    const auto units = [this](int x, int y) { return ConvertDialogToPixels(wxSize(x, y)); };
    const int margin = units(kMargin, 0).x;
    const int innerWidth = std::max(0, client.x - 2 * margin);
    // A row taller than the template's pushes the rows below it down by the difference.
    int shift = 0;

    const int statusHeight = std::max(units(0, kStatusHeight).y, bestHeight(status_));
    status_->SetSize(margin, units(0, kStatusTop).y, innerWidth, statusHeight);
    shift += statusHeight - units(0, kStatusHeight).y;

    bar_->SetSize(margin, units(0, kBarTop).y + shift, innerWidth, units(0, kBarHeight).y);

    const int textsTop = units(0, kTextsTop).y + shift;
    const int textHeight =
        std::max({units(0, kTextHeight).y, bestHeight(left_), bestHeight(right_)});
    const int leftWidth = std::max(units(kTextWidth, 0).x, bestWidth(left_));
    left_->SetSize(units(kLeftTextX, 0).x, textsTop, leftWidth, textHeight);
    const int rightWidth = std::max(units(kTextWidth, 0).x, bestWidth(right_));
    const int rightEnd = client.x - units(kRightTextEndFromRight, 0).x;
    right_->SetSize(rightEnd - rightWidth, textsTop, rightWidth, textHeight);
    shift += textHeight - units(0, kTextHeight).y;

    if (error_->IsShown()) {
        const int errorTop = textsTop + textHeight + units(0, kErrorGap).y;
        const int errorHeight = error_->GetCharHeight() * kErrorLines;
        error_->SetSize(margin, errorTop, innerWidth, errorHeight);
        shift += errorHeight + 2 * units(0, kErrorGap).y;
    }

    // The buttons keep to the bottom right corner, as the template has them.
    const int buttonHeight =
        std::max({units(0, kButtonHeight).y, bestHeight(action_), bestHeight(exit_)});
    const int buttonsTop = std::max(units(0, kButtonsTop).y + shift,
                                    client.y - units(0, kMargin).y - buttonHeight);
    const int exitWidth = std::max(units(kButtonWidth, 0).x, bestWidth(exit_));
    const int exitX = client.x - margin - exitWidth;
    exit_->SetSize(exitX, buttonsTop, exitWidth, buttonHeight);
    const int actionWidth = std::max(units(kButtonWidth, 0).x, bestWidth(action_));
    action_->SetSize(exitX - units(kButtonGap, 0).x - actionWidth, buttonsTop, actionWidth,
                     buttonHeight);
}

void ProgressDialog::onSize(wxSizeEvent& event) {
    placeControls(GetClientSize());
    event.Skip();
}

void ProgressDialog::onCharHook(wxKeyEvent& event) {
    if (event.GetKeyCode() == WXK_ESCAPE) {
        logic_.OnExit();
        return;
    }
    event.Skip();
}

void ProgressDialog::setLabel(wxControl* control, const std::wstring& text) {
    control->SetLabelText(wxString(text));
    // Most changes (the size line with every report) fit the place the text has; only one that
    // needs more room lays the window out again.
    const wxSize best = control->GetBestSize();
    const wxSize place = control->GetSize();
    if (best.x > place.x || best.y > place.y) {
        layOut();
    }
}

void ProgressDialog::setTitle(const std::wstring& title) { SetTitle(wxString(title)); }

void ProgressDialog::setStatusText(const std::wstring& text) { setLabel(status_, text); }

void ProgressDialog::setLeftText(const std::wstring& text) { setLabel(left_, text); }

void ProgressDialog::setRightText(const std::wstring& text) { setLabel(right_, text); }

void ProgressDialog::setBarPosition(int percent) { bar_->setPosition(percent); }

void ProgressDialog::setBarState(BarState state) { bar_->setState(state); }

void ProgressDialog::setActionText(const std::wstring& text) { setLabel(action_, text); }

void ProgressDialog::showActionButton(bool visible) {
    if (action_->IsShown() != visible) {
        action_->Show(visible);
        if (!visible && FindFocus() == action_) {
            exit_->SetFocus();
        }
    }
}

void ProgressDialog::setExitText(const std::wstring& text) { setLabel(exit_, text); }

void ProgressDialog::showProgressControls(bool visible) {
    bar_->Show(visible);
    left_->Show(visible);
    right_->Show(visible);
}

void ProgressDialog::showErrorText(const std::wstring& text) {
    if (text.empty() || std::find(errorLines_.begin(), errorLines_.end(), text) != errorLines_.end()) {
        return;
    }
    errorLines_.push_back(text);
    wxString shown;
    for (const std::wstring& line : errorLines_) {
        shown += (shown.empty() ? wxString() : wxString("\n")) + wxString(line);
    }
    error_->ChangeValue(shown);
    if (!error_->IsShown()) {
        error_->Show();
        layOut();
    }
}

bool ProgressDialog::runProxyDialog() {
    ProxyDialog dialog(this);
    return dialog.ShowModal() == wxID_OK;
}

bool ProgressDialog::askYesNo(const std::wstring& text, const std::wstring& caption) {
    if (fixedAnswer_) {
        return *fixedAnswer_;
    }
    // Above every other window: the user may have turned to something else during the download.
    wxMessageDialog question(this, wxString(text), wxString(caption),
                             wxYES_NO | wxYES_DEFAULT | wxICON_QUESTION | wxSTAY_ON_TOP | wxCENTRE);
    // Closing the box without an answer is No.
    return question.ShowModal() == wxID_YES;
}

void ProgressDialog::endDialog(int result, std::chrono::milliseconds delay) {
    if (ended_) {
        return;
    }
    if (delay.count() > 0) {
        // The timer keeps the loop running meanwhile, so "Download complete." is drawn.
        pendingResult_ = result;
        closeTimer_.StartOnce(static_cast<int>(delay.count()));
        return;
    }
    finish(result);
}

void ProgressDialog::onCloseTimer(wxTimerEvent&) { finish(pendingResult_); }

void ProgressDialog::finish(int result) {
    if (ended_) {
        return;
    }
    ended_ = true;
    closeTimer_.Stop();
    if (IsModal()) {
        EndModal(result);
    }
}

}  // namespace quorin::common::cloud::gui
