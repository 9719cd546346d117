/*
 * Shows the proxy settings dialog modally above its owner and connects its controls to a
 * ProxySettingsForm. The check box and the proxy field report to the form, OK and Cancel call ok
 * or cancel on it and end the dialog, and a click or Enter on the link opens the help address.
 * onInit fills the reason lines, link, check box and field. fitTexts then grows texts that do not
 * fit and pushes the controls below them down, and the dialog is centred on its owner afterwards.
 * filling_ marks the field's fill from the form, so its EN_CHANGE is not taken as typing.
 */
#include "app/win32/proxy_dialog.h"

#include <algorithm>
#include <utility>

#include <commctrl.h>

#include "app/win32/resource_ids.h"
#include "app/win32/win32_support.h"
#include "platform/process.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud::win32 {
namespace {

// In dialog units: the right margin, and how wide a reason line may grow before it wraps (from
// its left edge at 20 to the margin of the 316-unit template).
constexpr int kMargin = 7;
constexpr int kReasonWidth = 316 - 20 - kMargin;

// Three places only: reasons beyond the third are not shown.
constexpr int kReasonIds[] = {IDC_PROXY_REASON1, IDC_PROXY_REASON2, IDC_PROXY_REASON3};

// Every control, top to bottom as the template has them.
constexpr int kControls[] = {IDC_PROXY_INTRO,   IDC_PROXY_REASON1, IDC_PROXY_REASON2,
                             IDC_PROXY_REASON3, IDC_PROXY_NEEDED,  IDC_USE_PROXY,
                             IDC_PROXY_LABEL,   IDC_PROXY_FIELD,   IDC_PROXY_FORMAT,
                             IDC_PROXY_HELP,    IDC_PROXY_HELP_ADDRESS, IDOK,
                             IDCANCEL};

// Reason lines and the help text wrap at a fixed width and grow in height; other texts grow in
// width on one line.
bool wraps(int id) {
    return id == IDC_PROXY_HELP || std::find(std::begin(kReasonIds), std::end(kReasonIds), id) !=
                                       std::end(kReasonIds);
}

// The check box passes this test, so callers exclude it separately.
bool isText(int id) { return id != IDC_PROXY_FIELD && id != IDOK && id != IDCANCEL; }

}  // namespace

ProxyDialog::ProxyDialog(std::vector<std::wstring> reasons) : reasons_(std::move(reasons)) {}

// Only IDOK counts as true, so a failed dialog returning -1 gives false.
bool ProxyDialog::runModal(HWND owner) {
    const INT_PTR ended =
        ::DialogBoxParamW(programInstance(), MAKEINTRESOURCEW(IDD_PROXY), owner,
                          &ProxyDialog::procedure, reinterpret_cast<LPARAM>(this));
    // A form still Open means neither OK nor Cancel ran, and cancelling settles it.
    if (form_.result() == ProxyFormResult::Open) {
        form_.cancel();  // the dialog could not be shown
    }
    return ended == IDOK;
}

INT_PTR CALLBACK ProxyDialog::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is stored before onInit, so messages sent while filling the controls already
    // reach handle.
    if (message == WM_INITDIALOG) {
        ::SetWindowLongPtrW(window, DWLP_USER, lParam);
        auto* self = reinterpret_cast<ProxyDialog*>(lParam);
        self->dialog_ = window;
        self->onInit();
        return FALSE;  // the focus is in the proxy field
    }
    auto* self = reinterpret_cast<ProxyDialog*>(::GetWindowLongPtrW(window, DWLP_USER));
    return self == nullptr ? FALSE : self->handle(message, wParam, lParam);
}

void ProxyDialog::onInit() {
    setProgramIcon(dialog_);
    // Unused places are set empty, and each used line gets a "- " prefix.
    for (std::size_t i = 0; i < std::size(kReasonIds); ++i) {
        const std::wstring line = i < reasons_.size() ? L"- " + reasons_[i] : std::wstring();
        ::SetDlgItemTextW(dialog_, kReasonIds[i], line.c_str());
    }
    helpAddress_ = proxyHelpAddress();
    // The link's text is markup: the address is the one link in it, followed by onNotify.
    const std::wstring link = L"<a>" + helpAddress_ + L"</a>";
    ::SetDlgItemTextW(dialog_, IDC_PROXY_HELP_ADDRESS, link.c_str());
    // A hidden link is left out of the dialog's size, because fitTexts counts only visible
    // controls.
    if (helpAddress_.empty()) {
        ::ShowWindow(::GetDlgItem(dialog_, IDC_PROXY_HELP_ADDRESS), SW_HIDE);
    }
    ::CheckDlgButton(dialog_, IDC_USE_PROXY, form_.enabled() ? BST_CHECKED : BST_UNCHECKED);
    // SetDlgItemTextW sends EN_CHANGE before it returns. Without the flag, onCommand would pass
    // the form's own text back to it as typing.
    filling_ = true;
    ::SetDlgItemTextW(dialog_, IDC_PROXY_FIELD, form_.proxy().c_str());
    filling_ = false;
    // It runs before centring, so the centre uses the grown size.
    fitTexts();

    // Centred on the progress dialog.
    RECT owner{};
    RECT box{};
    ::GetWindowRect(::GetWindow(dialog_, GW_OWNER), &owner);
    ::GetWindowRect(dialog_, &box);
    // Centres the dialog on the owner's centre, clamped at 0. For example, an owner from 100 to
    // 500 and a dialog 600 wide give (600 - 600) / 2 = 0.
    const int x = (owner.left + owner.right - (box.right - box.left)) / 2;
    const int y = (owner.top + owner.bottom - (box.bottom - box.top)) / 2;
    ::SetWindowPos(dialog_, nullptr, std::max(0, x), std::max(0, y), 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    ::SetFocus(::GetDlgItem(dialog_, IDC_PROXY_FIELD));
}

INT_PTR ProxyDialog::handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            onCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        // The close box takes the Cancel path, so the form is cancelled as well.
        case WM_CLOSE:
            onCommand(IDCANCEL, BN_CLICKED);
            return TRUE;
        case WM_NOTIFY:
            return onNotify(*reinterpret_cast<const NMHDR*>(lParam)) ? TRUE : FALSE;
        case WM_CTLCOLORSTATIC: {
            // Static texts on the dialog's own background.
            const auto dc = reinterpret_cast<HDC>(wParam);
            const int id = ::GetDlgCtrlID(reinterpret_cast<HWND>(lParam));
            // The edit, the buttons and the check box keep their default colours.
            if (!isText(id) || id == IDC_USE_PROXY) {
                return FALSE;
            }
            ::SetBkMode(dc, TRANSPARENT);
            if (id == IDC_PROXY_HELP_ADDRESS) {
                // The link paints its whole place with this brush; its text takes the system's
                // link colour.
                return reinterpret_cast<INT_PTR>(::GetSysColorBrush(COLOR_BTNFACE));
            }
            // A null brush leaves the static's background unpainted, so the dialog's face shows
            // through behind the transparent text.
            return reinterpret_cast<INT_PTR>(::GetStockObject(NULL_BRUSH));
        }
        default:
            break;
    }
    return FALSE;
}

void ProxyDialog::onCommand(int id, int code) {
    switch (id) {
        case IDC_USE_PROXY:
            if (code == BN_CLICKED) {
                form_.clickCheckBox(::IsDlgButtonChecked(dialog_, IDC_USE_PROXY) == BST_CHECKED);
            }
            break;
        case IDC_PROXY_FIELD:
            // After each typed change the form decides whether the proxy is enabled, and the check
            // box is set to match.
            if (code == EN_CHANGE && !filling_) {
                form_.changeText(windowText(::GetDlgItem(dialog_, IDC_PROXY_FIELD)));
                ::CheckDlgButton(dialog_, IDC_USE_PROXY,
                                 form_.enabled() ? BST_CHECKED : BST_UNCHECKED);
            }
            break;
        case IDOK:
            // The form is told first; IDOK is then the code that runModal turns into true.
            form_.ok();
            ::EndDialog(dialog_, IDOK);
            break;
        case IDCANCEL:
            form_.cancel();
            ::EndDialog(dialog_, IDCANCEL);
            break;
        default:
            break;
    }
}

// Only a click or Enter on the link is handled; the address is converted to UTF-8 for openAddress.
bool ProxyDialog::onNotify(const NMHDR& notice) {
    if (notice.idFrom != IDC_PROXY_HELP_ADDRESS ||
        (notice.code != NM_CLICK && notice.code != NM_RETURN)) {
        return false;
    }
    platform::openAddress(wideToUtf8(helpAddress_));
    return true;
}

// Walks the controls top to bottom. Each control moves down by the most that any earlier control
// ending at or above its top has grown, so growth pushes everything below it. For example, a
// reason line ending at 40 that grows by 12 pixels moves a control whose top is 45 down by 12.
void ProxyDialog::fitTexts() {
    RECT units{0, 0, 4, 8};
    ::MapDialogRect(dialog_, &units);
    // Dialog units become pixels through the horizontal base unit, which covers 4 units.
    const int reasonWidth = ::MulDiv(kReasonWidth, units.right, 4);
    const int margin = ::MulDiv(kMargin, units.right, 4);
    struct Row {
        int templateBottom;
        int grownBy;
    };
    std::vector<Row> rows;
    RECT client{};
    ::GetClientRect(dialog_, &client);
    int right = 0;
    int bottom = 0;
    for (const int id : kControls) {
        const HWND control = ::GetDlgItem(dialog_, id);
        const RECT at = placeInParent(control);
        int width = at.right - at.left;
        int height = at.bottom - at.top;
        if (isText(id) && id != IDC_USE_PROXY) {
            const std::wstring text = windowText(control);
            if (wraps(id)) {
                // The help text keeps its template width, and reason lines take at least
                // kReasonWidth. The height is then what the text needs wrapped at that width.
                width = std::max<int>(width, id == IDC_PROXY_HELP ? width : reasonWidth);
                height = std::max<int>(height, textExtent(control, text, width).cy);
            } else {
                const SIZE natural = textExtent(control, text);
                width = std::max<int>(width, natural.cx);
                height = std::max<int>(height, natural.cy);
            }
        }
        // Rows that end below this control's top do not push it.
        int shift = 0;
        for (const Row& row : rows) {
            if (row.templateBottom <= at.top) {
                shift = std::max(shift, row.grownBy);
            }
        }
        ::SetWindowPos(control, nullptr, at.left, at.top + shift, width, height,
                       SWP_NOZORDER | SWP_NOACTIVATE);
        // Each row records its template bottom and how far its new bottom lies below it, which is
        // its shift plus its own growth.
        rows.push_back({static_cast<int>(at.bottom), at.top + shift + height - at.bottom});
        if ((::GetWindowLongPtrW(control, GWL_STYLE) & WS_VISIBLE) != 0) {  // not shown yet
            right = std::max<int>(right, at.left + width);
            bottom = std::max<int>(bottom, at.top + shift + height);
        }
    }
    // The dialog only grows: each side is the larger of the current client size and what the
    // visible controls need plus the margin.
    const int clientWidth = std::max<int>(client.right, right + margin);
    const int clientHeight = std::max<int>(client.bottom, bottom + margin);
    RECT frame{0, 0, clientWidth, clientHeight};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(dialog_, GWL_EXSTYLE)));
    ::SetWindowPos(dialog_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace quorin::common::cloud::win32
