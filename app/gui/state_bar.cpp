/*
 * Draws StateBar by hand: the constructor connects the static draw callback with this object as
 * its user data, and setPosition and setState store a new value and queue a redraw only when it
 * differs, so the next draw signal repaints from the stored percent and state. Each paint fills
 * the whole area with the frame colour, then the track one pixel inside it, then the fill from the
 * left.
 */
#include "app/gui/state_bar.h"

#include <algorithm>

#include "app/gui/bar_colours.h"

namespace quorin::common::cloud::gui {
namespace {

void setColour(cairo_t* cairo, Rgb colour) {
    cairo_set_source_rgb(cairo, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
}

}  // namespace

StateBar::StateBar() : area_(gtk_drawing_area_new()) {
    g_signal_connect(area_, "draw", G_CALLBACK(&StateBar::draw), this);
}

void StateBar::setPosition(int percent) {
    // Clamping comes before the comparison, so 150 after 100 counts as no change and queues no
    // redraw.
    percent = std::clamp(percent, 0, 100);
    if (percent != percent_) {
        percent_ = percent;
        gtk_widget_queue_draw(area_);
    }
}

void StateBar::setState(BarState state) {
    if (state != state_) {
        state_ = state;
        gtk_widget_queue_draw(area_);
    }
}

gboolean StateBar::draw(GtkWidget* widget, cairo_t* cairo, gpointer self) {
    const auto& bar = *static_cast<const StateBar*>(self);
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    // Whole pixels, so that the colours are exact: no blending at the edges.
    cairo_set_antialias(cairo, CAIRO_ANTIALIAS_NONE);
    setColour(cairo, kBarFrame);
    cairo_rectangle(cairo, 0, 0, width, height);
    cairo_fill(cairo);
    if (width <= 2 || height <= 2) {
        return TRUE;
    }
    setColour(cairo, kBarTrack);
    cairo_rectangle(cairo, 1, 1, width - 2, height - 2);
    cairo_fill(cairo);
    // Integer division rounds down: inner width 100 at 37 percent fills 37 pixels, and only 100
    // percent fills the whole track.
    const int filled = (width - 2) * bar.percent_ / 100;
    if (filled > 0) {
        setColour(cairo, barFill(bar.state_));
        cairo_rectangle(cairo, 1, 1, filled, height - 2);
        cairo_fill(cairo);
    }
    return TRUE;
}

}  // namespace quorin::common::cloud::gui
