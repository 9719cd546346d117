#pragma once

// A progress bar of our own drawing: a framed track filled from the left in the colour of its
// state (bar_colours.h). GTK's progress bar is a thin line that knows no paused or error state.

#include <gtk/gtk.h>

#include "app/dialog_view.h"

namespace quorin::common::cloud::gui {

class StateBar {
public:
    // The widget belongs to the container it is put into; this object must outlive it or stop
    // being drawn with it (the window that holds both goes first).
    StateBar();
    StateBar(const StateBar&) = delete;
    StateBar& operator=(const StateBar&) = delete;

    GtkWidget* widget() const { return area_; }
    // 0 to 100; values outside are clamped. Redraws only on a change.
    void setPosition(int percent);
    void setState(BarState state);

private:
    static gboolean draw(GtkWidget* widget, cairo_t* cairo, gpointer self);

    GtkWidget* area_;
    int percent_ = 0;
    BarState state_ = BarState::Normal;
};

}  // namespace quorin::common::cloud::gui
