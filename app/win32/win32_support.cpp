/*
 * Small Win32 helpers for the dialogs: the module handle, a window's text, the size of text in a
 * window's font, a child's rectangle in parent coordinates and the program icon at two sizes.
 */
#include "app/win32/win32_support.h"

#include <vector>

#include "app/win32/resource_ids.h"

namespace quorin::common::cloud::win32 {

HINSTANCE programInstance() { return ::GetModuleHandleW(nullptr); }

std::wstring windowText(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    // One extra slot holds the terminating null that GetWindowTextW writes; a length of 0 still
    // gives a one-element buffer.
    std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
    const int copied = ::GetWindowTextW(window, text.data(), length + 1);
    // The reported length is only a maximum, so the copied count is used instead; 0 or a failure
    // gives an empty string.
    return std::wstring(text.data(), static_cast<std::size_t>(copied > 0 ? copied : 0));
}

SIZE textExtent(HWND window, const std::wstring& text, int wrapWidth) {
    const HDC dc = ::GetDC(window);
    const HGDIOBJ before =
        ::SelectObject(dc, reinterpret_cast<HFONT>(::SendMessageW(window, WM_GETFONT, 0, 0)));
    RECT box{0, 0, wrapWidth, 0};
    // With wrapWidth 0 the text is measured on one line; otherwise DT_CALCRECT keeps the given
    // width and returns the height of the wrapped lines.
    const UINT format = DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS |
                        (wrapWidth > 0 ? DT_WORDBREAK | DT_EDITCONTROL : DT_SINGLELINE);
    ::DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &box, format);
    ::SelectObject(dc, before);
    ::ReleaseDC(window, dc);
    return SIZE{box.right - box.left, box.bottom - box.top};
}

RECT placeInParent(HWND window) {
    RECT box{};
    ::GetWindowRect(window, &box);
    ::MapWindowPoints(HWND_DESKTOP, ::GetParent(window), reinterpret_cast<POINT*>(&box), 2);
    return box;
}

void setProgramIcon(HWND window) {
    // Shared icons stay with the module: nothing to destroy.
    const auto load = [](int systemWidth, int systemHeight) {
        // LR_SHARED loads each size once for the module; the sizes asked for come from the system
        // metrics.
        return ::LoadImageW(programInstance(), MAKEINTRESOURCEW(IDI_QUORIN_APP), IMAGE_ICON,
                            ::GetSystemMetrics(systemWidth), ::GetSystemMetrics(systemHeight),
                            LR_SHARED);
    };
    ::SendMessageW(window, WM_SETICON, ICON_BIG,
                   reinterpret_cast<LPARAM>(load(SM_CXICON, SM_CYICON)));
    ::SendMessageW(window, WM_SETICON, ICON_SMALL,
                   reinterpret_cast<LPARAM>(load(SM_CXSMICON, SM_CYSMICON)));
}

}  // namespace quorin::common::cloud::win32
