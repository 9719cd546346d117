#pragma once

// Dialog units, as dialog templates measure: a quarter of the font's average character width
// across, an eighth of its height down. Positions given in them grow with the desktop's font.

#include <gtk/gtk.h>

namespace quorin::common::cloud::gui {

class DialogUnits {
public:
    // For the font `widget` draws its text in.
    explicit DialogUnits(GtkWidget* widget);

    int x(int units) const;
    int y(int units) const;
    // The height of one line of text.
    int lineHeight() const { return baseHeight_; }

private:
    double baseWidth_;
    int baseHeight_;
};

}  // namespace quorin::common::cloud::gui
