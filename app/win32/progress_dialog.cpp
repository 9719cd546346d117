/*
 * Runs the progress window as a modal Win32 dialog and carries out the view calls that
 * BootstrapDlg makes on it. Messages handed to the UiThreadWindow reach logic_.handleMessage one
 * at a time: the dialog receives kDeliverMessage and calls deliverNext. The static procedure
 * stores the object pointer at WM_INITDIALOG and forwards later messages to handle. Each text
 * change goes through fitTexts, which computes the needed client size and either lays the controls
 * out in place or resizes the window and lets WM_SIZE call layout. The dialog ends through
 * endDialog, at once or after a timer, and runModal then closes the message window.
 */
#include "app/win32/progress_dialog.h"

#include <commctrl.h>

#include <algorithm>
#include <utility>

#include "app/win32/proxy_dialog.h"
#include "app/win32/resource_ids.h"
#include "app/win32/ui_thread_window.h"

namespace quorin::common::cloud::win32 {
namespace {

// The template, in dialog units.
constexpr int kWidth = 321;
constexpr int kMargin = 7;
constexpr int kStatusTop = 7;
constexpr int kStatusHeight = 17;
constexpr int kBarTop = 28;
constexpr int kBarHeight = 16;
// The texts row starts 6 units under the bar, which ends at 28 + 16 = 44.
constexpr int kTextsTop = 50;
constexpr int kTextHeight = 8;
constexpr int kLeftTextLeft = 20;
constexpr int kRightTextRightMargin = 25;  // the right text ends at 296 of 321
constexpr int kTextWidth = 138;
constexpr int kButtonsTop = 67;
constexpr int kButtonWidth = 60;
constexpr int kButtonHeight = 14;
constexpr int kButtonGap = 5;
// Ours: the error field under the texts, its least number of lines, and the room around it.
constexpr int kErrorTop = 62;
constexpr int kErrorGap = 4;
constexpr int kErrorLines = 3;
// Between the left and the right text when both are long.
constexpr int kTextsGap = 4;

// The only timer id, set by a delayed endDialog and checked in WM_TIMER.
constexpr UINT_PTR kCloseTimer = 1;
// SetWindowSubclass and RemoveWindowSubclass must get the same procedure and id for the removal to
// match.
constexpr UINT_PTR kErrorFieldSubclass = 1;

// The status line's font: the template's font at 18 pixels and weight 550.
constexpr LONG kStatusFontHeight = 18;
// 550 lies between the LOGFONT weights for normal (400) and bold (700).
constexpr LONG kStatusFontWeight = 550;

// The error field keeps its text selectable but leaves Enter and Escape to the dialog: Enter
// presses the one button there is, also with the focus in the field.
LRESULT CALLBACK errorFieldProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                     UINT_PTR, DWORD_PTR) {
    // The answer leaves out DLGC_WANTALLKEYS, so the dialog manager keeps Enter and Escape, while
    // arrows and characters still move the caret and extend a selection.
    if (message == WM_GETDLGCODE) {
        return DLGC_HASSETSEL | DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    // Removes the subclass as the field is destroyed, before the default procedure's final
    // cleanup.
    if (message == WM_NCDESTROY) {
        ::RemoveWindowSubclass(window, &errorFieldProcedure, kErrorFieldSubclass);
    }
    return ::DefSubclassProc(window, message, wParam, lParam);
}

// By its style: while the dialog is made, nothing of it is visible yet.
bool shown(HWND control) { return (::GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0; }

// Coordinates are client pixels of the dialog; the z-order and activation are left alone.
void place(HWND control, int x, int y, int width, int height) {
    ::SetWindowPos(control, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// The header's member order matters: clock_ and window_ exist before logic_, which takes the clock
// and a run maker that reads window_ only when it is called. The window callback reaches logic_
// only when a message is delivered.
ProgressDialog::ProgressDialog(RunMaker makeRun, std::optional<bool> fixedAnswer)
    : fixedAnswer_(fixedAnswer),
      window_(UiThreadWindow::create(
          [this](const platform::Message& message) { logic_.handleMessage(message); })),
      logic_(*this, clock_, [this, makeRun = std::move(makeRun)] { return makeRun(window_); }),
      white_(::CreateSolidBrush(RGB(255, 255, 255))) {}

ProgressDialog::~ProgressDialog() {
    // Messages posted from now on are dropped; a worker's question reads No.
    window_->close();
}

// DialogBoxParamW blocks until EndDialog and returns -1 when the dialog could not be made. dialog_
// stays null if WM_INITDIALOG never ran, so either case gives false. With no owner, this is a
// top-level window.
bool ProgressDialog::runModal() {
    const INT_PTR ended =
        ::DialogBoxParamW(programInstance(), MAKEINTRESOURCEW(IDD_PROGRESS), nullptr,
                          &ProgressDialog::procedure, reinterpret_cast<LPARAM>(this));
    // Once the modal loop is over, closing the message window stops any further delivery to
    // logic_.
    window_->close();
    return ended != -1 && dialog_ != nullptr;
}

INT_PTR CALLBACK ProgressDialog::procedure(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    // The pointer passed to DialogBoxParamW arrives here and is stored in DWLP_USER before onInit,
    // so messages sent during onInit already find it.
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        auto* self = reinterpret_cast<ProgressDialog*>(lParam);
        self->dialog_ = window;
        self->onInit();
        return FALSE;  // the focus is set
    }
    // Messages sent during creation, before WM_INITDIALOG, find no pointer and get FALSE, the
    // default handling.
    auto* self = reinterpret_cast<ProgressDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self == nullptr ? FALSE : self->handle(message, wParam, lParam);
}

// Base units are measured first because every unitsX and unitsY call depends on them. The window
// is attached to window_ before logic_.OnInitDialog, and fitTexts then measures whatever texts the
// logic set.
void ProgressDialog::onInit() {
    // MapDialogRect turns 4 by 8 dialog units into pixels. With base units of 8 by 16, for
    // example, kMargin 7 becomes MulDiv(7, 8, 4) = 14 pixels.
    RECT units{0, 0, 4, 8};
    ::MapDialogRect(dialog_, &units);
    baseUnits_ = SIZE{units.right, units.bottom};
    ::SetWindowLongPtrW(dialog_, GWL_STYLE,
                        ::GetWindowLongPtrW(dialog_, GWL_STYLE) | WS_CLIPCHILDREN);
    setProgramIcon(dialog_);
    bar_.attach(item(IDC_BAR));

    // Only the height and weight of the template font's LOGFONT change, so the face stays the
    // template's. A positive lfHeight asks for that cell height in pixels.
    LOGFONTW font{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(item(IDC_STATUS), WM_GETFONT, 0, 0)),
                 sizeof(font), &font);
    font.lfHeight = kStatusFontHeight;
    font.lfWeight = kStatusFontWeight;
    // statusFont_ owns the new font, so it lives as long as the control may use it. FALSE skips a
    // redraw, since nothing is shown yet.
    statusFont_.reset(::CreateFontIndirectW(&font));
    ::SendMessageW(item(IDC_STATUS), WM_SETFONT, reinterpret_cast<WPARAM>(statusFont_.get()), FALSE);
    ::SetWindowSubclass(item(IDC_ERROR_TEXT), &errorFieldProcedure, kErrorFieldSubclass, 0);

    // Centred on the screen, as a program's first window.
    RECT box{};
    ::GetWindowRect(dialog_, &box);
    ::SetWindowPos(dialog_, nullptr,
                   (::GetSystemMetrics(SM_CXSCREEN) - (box.right - box.left)) / 2,
                   (::GetSystemMetrics(SM_CYSCREEN) - (box.bottom - box.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    window_->attach(dialog_);
    logic_.OnInitDialog();
    fitTexts();
    ::SetFocus(item(shown(item(IDC_ACTION)) ? IDC_ACTION : IDC_EXIT));
}

// TRUE tells the dialog manager a message was handled and FALSE asks for default processing; the
// WM_CTLCOLOR cases return a brush instead.
INT_PTR ProgressDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        // Each of these hands the next queued message to logic_.
        case UiThreadWindow::kDeliverMessage:
            window_->deliverNext();
            return TRUE;
        case WM_COMMAND:
            // Only button clicks count; notifications from the error field's edit are ignored.
            if (HIWORD(wParam) == BN_CLICKED) {
                onCommand(LOWORD(wParam));
            }
            return TRUE;
        // The close box goes to the logic as Exit instead of ending the dialog here.
        case WM_CLOSE:
            logic_.OnExit();
            return TRUE;
        case WM_TIMER:
            // The timer is killed before EndDialog, so it fires only once.
            if (wParam == kCloseTimer) {
                ::KillTimer(dialog_, kCloseTimer);
                ::EndDialog(dialog_, closeResult_);
            }
            return TRUE;
        // LOWORD of lParam is the new client width; WM_GETMINMAXINFO fixes the height.
        case WM_SIZE:
            layout(LOWORD(lParam));
            return TRUE;
        case WM_GETMINMAXINFO: {
            // Without dialog_ nothing can be measured, so the system's defaults stand.
            if (dialog_ == nullptr) {
                return FALSE;
            }
            // Wider at will, never narrower than the texts need nor taller or lower than they are.
            const SIZE client = neededClientSize();
            RECT frame{0, 0, client.cx, client.cy};
            ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_STYLE)),
                                 FALSE, static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_EXSTYLE)));
            auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
            // The minimum track size is the whole needed frame and the maximum height equals it,
            // so a user can only widen; ptMaxTrackSize.x keeps the system's value.
            limits->ptMinTrackSize = POINT{frame.right - frame.left, frame.bottom - frame.top};
            limits->ptMaxTrackSize.y = frame.bottom - frame.top;
            return TRUE;
        }
        case WM_CTLCOLORDLG:
            return reinterpret_cast<INT_PTR>(white_.get());
        case WM_CTLCOLORSTATIC: {
            // The texts and the read-only error field on the dialog's white.
            const auto dc = reinterpret_cast<HDC>(wParam);
            ::SetBkMode(dc, TRANSPARENT);
            ::SetBkColor(dc, RGB(255, 255, 255));
            ::SetTextColor(dc, RGB(0, 0, 0));
            // The same brush fills the rest of each static's and read-only edit's rectangle.
            return reinterpret_cast<INT_PTR>(white_.get());
        }
        default:
            return FALSE;
    }
}

void ProgressDialog::onCommand(int id) {
    switch (id) {
        case IDC_ACTION:
            // Enter reaches a hidden button that kept the focus (the dialog was not active when
            // it was hidden, and got that focus back on activation): the button there is Exit.
            if (shown(item(IDC_ACTION))) {
                logic_.OnActionButton();
            } else {
                logic_.OnExit();
            }
            break;
        case IDC_EXIT:
        case IDCANCEL:  // Escape
            logic_.OnExit();
            break;
        default:
            break;
    }
}

// baseUnits_.cx pixels per 4 units: with cx 8, kButtonWidth 60 becomes 120 pixels.
int ProgressDialog::unitsX(int units) const { return ::MulDiv(units, baseUnits_.cx, 4); }

// baseUnits_.cy pixels per 8 units: with cy 16, kButtonHeight 14 becomes 28 pixels.
int ProgressDialog::unitsY(int units) const { return ::MulDiv(units, baseUnits_.cy, 8); }

int ProgressDialog::errorHeight() const {
    const HWND field = item(IDC_ERROR_TEXT);
    // "Ag" has both an ascender and a descender, so its height is a full line.
    const int lineHeight = textExtent(field, L"Ag").cy;
    RECT client{};
    ::GetClientRect(dialog_, &client);
    const int width = client.right - 2 * unitsX(kMargin);
    std::wstring text = windowText(field);
    // An empty field needs nothing, and the wrapping width is kept at least 1 pixel.
    const int needed = text.empty() ? 0 : textExtent(field, text, std::max(width, 1)).cy;
    return std::max(lineHeight * kErrorLines, needed + lineHeight / 2);
}

// Never narrower than the template's 138 units, so short texts keep their place and long ones
// widen it.
int ProgressDialog::textWidth(int id) const {
    const HWND text = item(id);
    return std::max<int>(unitsX(kTextWidth), textExtent(text, windowText(text)).cx);
}

// The width is the largest of three: the template width, the status line plus margins, and both
// texts side by side with the gap. With cx 8 and a left text of 400 pixels, that is 40 + 400 + 8 +
// 276 + 50 = 774, over the template's 642.
SIZE ProgressDialog::neededClientSize() const {
    const int statusWidth = textExtent(item(IDC_STATUS), windowText(item(IDC_STATUS))).cx;
    const int leftWidth = textWidth(IDC_LEFT_TEXT);
    const int rightWidth = textWidth(IDC_RIGHT_TEXT);
    const int width = std::max({unitsX(kWidth), statusWidth + 2 * unitsX(kMargin),
                                unitsX(kLeftTextLeft) + leftWidth + unitsX(kTextsGap) + rightWidth +
                                    unitsX(kRightTextRightMargin)});
    // The buttons drop by the error field's height plus the gap, but only while the field is
    // shown.
    const int buttonsTop =
        unitsY(kButtonsTop) + (errorShown_ ? errorHeight() + unitsY(kErrorGap) : 0);
    return SIZE{width, buttonsTop + unitsY(kButtonHeight) + unitsY(kMargin)};
}

// The status line, bar and error field stretch between the margins, and the left text keeps its
// left edge. The right text and both buttons are placed from the right edge, so widening moves
// them right.
void ProgressDialog::layout(int width) {
    if (dialog_ == nullptr) {
        return;
    }
    const int inner = width - 2 * unitsX(kMargin);
    place(item(IDC_STATUS), unitsX(kMargin), unitsY(kStatusTop), inner, unitsY(kStatusHeight));
    place(item(IDC_BAR), unitsX(kMargin), unitsY(kBarTop), inner, unitsY(kBarHeight));
    const int leftWidth = textWidth(IDC_LEFT_TEXT);
    const int rightWidth = textWidth(IDC_RIGHT_TEXT);
    place(item(IDC_LEFT_TEXT), unitsX(kLeftTextLeft), unitsY(kTextsTop), leftWidth,
          unitsY(kTextHeight));
    place(item(IDC_RIGHT_TEXT), width - unitsX(kRightTextRightMargin) - rightWidth,
          unitsY(kTextsTop), rightWidth, unitsY(kTextHeight));
    int buttonsTop = unitsY(kButtonsTop);
    if (errorShown_) {
        const int height = errorHeight();
        place(item(IDC_ERROR_TEXT), unitsX(kMargin), unitsY(kErrorTop), inner, height);
        // With an error, the buttons go below the field but never above their template row.
        buttonsTop = unitsY(kErrorTop) + height + unitsY(kErrorGap);
        buttonsTop = std::max(buttonsTop, unitsY(kButtonsTop));
    }
    // Exit sits at the right margin and the action button one gap to its left. A hidden action
    // button keeps its place.
    const int exitLeft = width - unitsX(kMargin) - unitsX(kButtonWidth);
    place(item(IDC_EXIT), exitLeft, buttonsTop, unitsX(kButtonWidth), unitsY(kButtonHeight));
    place(item(IDC_ACTION), exitLeft - unitsX(kButtonGap) - unitsX(kButtonWidth), buttonsTop,
          unitsX(kButtonWidth), unitsY(kButtonHeight));
    ::InvalidateRect(dialog_, nullptr, TRUE);
}

// A wider width the user chose is kept, but the height is always set to exactly what is needed, so
// an error field grows the window downwards.
void ProgressDialog::fitTexts() {
    if (dialog_ == nullptr) {
        return;
    }
    RECT client{};
    ::GetClientRect(dialog_, &client);
    const SIZE needed = neededClientSize();
    const SIZE wanted{std::max<LONG>(needed.cx, client.right), needed.cy};
    // An unchanged size brings no WM_SIZE, so layout runs here to place texts whose length
    // changed.
    if (wanted.cx == client.right && wanted.cy == client.bottom) {
        layout(client.right);
        return;
    }
    // Turns the wanted client size into the outer window size for the dialog's styles.
    RECT frame{0, 0, wanted.cx, wanted.cy};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_EXSTYLE)));
    // WM_SIZE lays the controls out.
    ::SetWindowPos(dialog_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A longer text may widen the window, so each change refits.
void ProgressDialog::setText(int id, const std::wstring& text) {
    ::SetDlgItemTextW(dialog_, id, text.c_str());
    fitTexts();
}

void ProgressDialog::setTitle(const std::wstring& title) { ::SetWindowTextW(dialog_, title.c_str()); }

void ProgressDialog::setStatusText(const std::wstring& text) { setText(IDC_STATUS, text); }

void ProgressDialog::setLeftText(const std::wstring& text) { setText(IDC_LEFT_TEXT, text); }

void ProgressDialog::setRightText(const std::wstring& text) { setText(IDC_RIGHT_TEXT, text); }

void ProgressDialog::setBarPosition(int percent) { bar_.setPosition(percent); }

void ProgressDialog::setBarState(BarState state) { bar_.setState(state); }

void ProgressDialog::setActionText(const std::wstring& text) {
    ::SetDlgItemTextW(dialog_, IDC_ACTION, text.c_str());
}

// When the visibility already matches, it returns early, so the default id and the focus change
// only with the visibility.
void ProgressDialog::showActionButton(bool visible) {
    const HWND action = item(IDC_ACTION);
    if (shown(action) == visible) {
        return;
    }
    // A hidden button must not keep the focus. WM_NEXTDLGCTL with TRUE moves it to Exit and
    // updates the default-button look as well.
    const bool hadFocus = ::GetFocus() == action;
    ::ShowWindow(action, visible ? SW_SHOWNA : SW_HIDE);
    // Enter presses the button that is there: Exit in the error state.
    ::SendMessageW(dialog_, DM_SETDEFID, visible ? IDC_ACTION : IDC_EXIT, 0);
    if (hadFocus) {
        ::SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(item(IDC_EXIT)), TRUE);
    }
}

void ProgressDialog::setExitText(const std::wstring& text) {
    ::SetDlgItemTextW(dialog_, IDC_EXIT, text.c_str());
}

void ProgressDialog::showProgressControls(bool visible) {
    // Hidden, they keep their room: the rest of the window does not move.
    for (const int id : {IDC_BAR, IDC_LEFT_TEXT, IDC_RIGHT_TEXT}) {
        ::ShowWindow(item(id), visible ? SW_SHOWNA : SW_HIDE);
    }
}

// Empty texts and reasons already listed are ignored, so a repeated reason shows once. Each new
// one becomes its own line, joined with CR LF, which a multiline edit needs to break lines.
void ProgressDialog::showErrorText(const std::wstring& text) {
    if (text.empty() || std::find(errorLines_.begin(), errorLines_.end(), text) != errorLines_.end()) {
        return;
    }
    errorLines_.push_back(text);
    std::wstring shown;
    for (const std::wstring& line : errorLines_) {
        shown += (shown.empty() ? L"" : L"\r\n") + line;
    }
    ::SetDlgItemTextW(dialog_, IDC_ERROR_TEXT, shown.c_str());
    // Shown on the first reason only; from then on errorShown_ makes layout and neededClientSize
    // leave room for the field.
    if (!errorShown_) {
        errorShown_ = true;
        ::ShowWindow(item(IDC_ERROR_TEXT), SW_SHOWNA);
    }
    fitTexts();
}

// Modal above this dialog, it blocks here until it ends.
bool ProgressDialog::runProxyDialog(const std::vector<std::wstring>& reasons) {
    ProxyDialog dialog(reasons);
    return dialog.runModal(dialog_);
}

bool ProgressDialog::askYesNo(const std::wstring& text, const std::wstring& caption) {
    // A fixed answer skips the box entirely.
    if (fixedAnswer_) {
        return *fixedAnswer_;
    }
    // Above every other window: the user may have turned to something else during the download.
    // Closing the box without an answer is No.
    return ::MessageBoxW(dialog_, text.c_str(), caption.c_str(),
                         MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST) == IDYES;
}

// The result is stored for the timer path. SetTimer with the same id replaces a pending timer, and
// a call with no delay kills it and ends at once.
void ProgressDialog::endDialog(int result, std::chrono::milliseconds delay) {
    closeResult_ = result;
    if (delay.count() > 0) {
        // The dialog keeps drawing meanwhile, so "Download complete." shows.
        ::SetTimer(dialog_, kCloseTimer, static_cast<UINT>(delay.count()), nullptr);
        return;
    }
    ::KillTimer(dialog_, kCloseTimer);
    ::EndDialog(dialog_, result);
}

}  // namespace quorin::common::cloud::win32
