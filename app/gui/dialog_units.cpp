/*
 * Measures the widget's font once and scales dialog units by its mean letter width and line
 * height.
 */
#include "app/gui/dialog_units.h"

#include <cmath>

#include "app/gui/gtk_support.h"

namespace quorin::common::cloud::gui {

DialogUnits::DialogUnits(GtkWidget* widget) {
    // The average over the letters, as dialog templates define it.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const GObjectRef<PangoLayout> layout(gtk_widget_create_pango_layout(widget, kLetters));
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout.get(), &width, &height);
    // Divides by the 52 letters measured to get one character's mean width.
    baseWidth_ = width / 52.0;
    baseHeight_ = height;
}

// Example: a 7-pixel mean width turns 2 units into 3.5, rounded to 4.
int DialogUnits::x(int units) const { return static_cast<int>(std::lround(units * baseWidth_ / 4)); }

int DialogUnits::y(int units) const { return static_cast<int>(std::lround(units * baseHeight_ / 8.0)); }

}  // namespace quorin::common::cloud::gui
