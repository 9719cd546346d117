#pragma once

// A progress bar of our own drawing: a framed track filled from the left in the colour of its
// state (bar_colours.h). GTK's gauge is a thin line that knows no paused or error state.

#include <wx/window.h>

#include "app/dialog_view.h"

namespace quorin::common::cloud::gui {

class StateBar final : public wxWindow {
public:
    StateBar(wxWindow* parent, wxWindowID id);

    // 0 to 100; values outside are clamped. Redraws only on a change.
    void setPosition(int percent);
    void setState(BarState state);

private:
    void onPaint(wxPaintEvent& event);
    wxSize DoGetBestClientSize() const override;

    int percent_ = 0;
    BarState state_ = BarState::Normal;
};

}  // namespace quorin::common::cloud::gui
