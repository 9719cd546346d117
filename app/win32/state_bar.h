#pragma once

// The progress bar of the dialog template, drawn by us: a framed track filled from the left in
// the colour of its state (app/gui/bar_colours.h). Under Wine the common control's state and
// colour messages change nothing, so its own painting cannot show paused or failed.

#include <windows.h>

#include "app/dialog_view.h"

namespace quorin::common::cloud::win32 {

class StateBar {
public:
    StateBar() = default;
    StateBar(const StateBar&) = delete;
    StateBar& operator=(const StateBar&) = delete;
    ~StateBar();

    // Takes over the painting of the template's progress bar `bar` (range 0 to 100) until the
    // bar or this goes.
    void attach(HWND bar);
    // 0 to 100; values outside are clamped. Redraws only on a change.
    void setPosition(int percent);
    void setState(BarState state);

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                      UINT_PTR id, DWORD_PTR self);
    void paint() const;

    HWND bar_ = nullptr;
    int percent_ = 0;
    BarState state_ = BarState::Normal;
};

}  // namespace quorin::common::cloud::win32
