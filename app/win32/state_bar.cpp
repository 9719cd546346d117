/*
 * Takes over the drawing of a common progress bar by subclassing it. attach sets the control's
 * range to 0–100 and installs procedure with this object as its reference data. setPosition and
 * setState store the new value and invalidate the bar, and procedure routes WM_PAINT to paint,
 * which draws a frame, a track and a filled part from percent_ and state_. On WM_NCDESTROY the
 * subclass is removed and bar_ cleared, so the destructor only unhooks a window that still exists.
 */
#include "app/win32/state_bar.h"

#include <commctrl.h>

#include <algorithm>

#include "app/gui/bar_colours.h"
#include "app/win32/win32_support.h"

namespace quorin::common::cloud::win32 {
namespace {

// The id and procedure together name the subclass, so the removals in the destructor and on
// WM_NCDESTROY find the one attach installed.
constexpr UINT_PTR kSubclassId = 1;

COLORREF colourOf(gui::Rgb colour) { return RGB(colour.red, colour.green, colour.blue); }

void fill(HDC dc, const RECT& box, gui::Rgb colour) {
    // The brush is deleted when this scope ends, after FillRect has used it.
    const GdiObject<HBRUSH> brush(::CreateSolidBrush(colourOf(colour)));
    ::FillRect(dc, &box, brush.get());
}

}  // namespace

StateBar::~StateBar() {
    // bar_ is null before attach and after WM_NCDESTROY; IsWindow also skips a handle whose window
    // is already gone.
    if (bar_ != nullptr && ::IsWindow(bar_)) {
        ::RemoveWindowSubclass(bar_, &StateBar::procedure, kSubclassId);
    }
}

void StateBar::attach(HWND bar) {
    bar_ = bar;
    ::SendMessageW(bar_, PBM_SETRANGE32, 0, 100);
    ::SetWindowSubclass(bar_, &StateBar::procedure, kSubclassId, reinterpret_cast<DWORD_PTR>(this));
}

void StateBar::setPosition(int percent) {
    // Clamping before the comparison makes, for example, 130 and 100 equal, so a repeated
    // out-of-range value causes no redraw.
    percent = std::clamp(percent, 0, 100);
    if (percent != percent_) {
        percent_ = percent;
        ::SendMessageW(bar_, PBM_SETPOS, static_cast<WPARAM>(percent_), 0);
        ::InvalidateRect(bar_, nullptr, FALSE);
    }
}

void StateBar::setState(BarState state) {
    if (state != state_) {
        state_ = state;
        ::InvalidateRect(bar_, nullptr, FALSE);
    }
}

LRESULT CALLBACK StateBar::procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                     UINT_PTR, DWORD_PTR self) {
    switch (message) {
        case WM_PAINT:
            // self is the this pointer that attach gave to SetWindowSubclass.
            reinterpret_cast<const StateBar*>(self)->paint();
            return 0;
        case WM_ERASEBKGND:
            return 1;  // painted whole in WM_PAINT, without flicker
        case WM_NCDESTROY:
            ::RemoveWindowSubclass(window, &StateBar::procedure, kSubclassId);
            // Lets the destructor know there is nothing left to unhook.
            reinterpret_cast<StateBar*>(self)->bar_ = nullptr;
            break;
        default:
            break;
    }
    // Every other message, WM_NCDESTROY included, still reaches the control's own handling.
    return ::DefSubclassProc(window, message, wParam, lParam);
}

void StateBar::paint() const {
    PAINTSTRUCT paint{};
    // BeginPaint validates the update region; without it WM_PAINT would keep arriving.
    const HDC dc = ::BeginPaint(bar_, &paint);
    RECT box{};
    ::GetClientRect(bar_, &box);
    // The frame, then the track inside it, then the filled part: whole pixels, exact colours.
    fill(dc, box, gui::kBarFrame);
    ::InflateRect(&box, -1, -1);
    fill(dc, box, gui::kBarTrack);
    const int width = box.right - box.left;
    RECT filled = box;
    // Integer scaling of the inner width: a client 202 px wide is 200 px after the inset, and 37%
    // fills 200 * 37 / 100 = 74 px.
    filled.right = box.left + width * percent_ / 100;
    // At 0%, or when the bar is too narrow for a whole pixel, there is no filled part to draw.
    if (filled.right > filled.left) {
        fill(dc, filled, gui::barFill(state_));
    }
    ::EndPaint(bar_, &paint);
}

}  // namespace quorin::common::cloud::win32
