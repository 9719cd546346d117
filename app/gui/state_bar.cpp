#include "app/gui/state_bar.h"

#include <wx/dcbuffer.h>

#include <algorithm>

#include "app/gui/bar_colours.h"

namespace quorin::common::cloud::gui {
namespace {

wxColour colourOf(Rgb rgb) { return wxColour(rgb.red, rgb.green, rgb.blue); }

}  // namespace

StateBar::StateBar(wxWindow* parent, wxWindowID id)
    : wxWindow(parent, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE) {
    // Painted whole by onPaint, through a buffer, so that frequent updates do not flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &StateBar::onPaint, this);
}

void StateBar::setPosition(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (percent != percent_) {
        percent_ = percent;
        Refresh();
    }
}

void StateBar::setState(BarState state) {
    if (state != state_) {
        state_ = state;
        Refresh();
    }
}

wxSize StateBar::DoGetBestClientSize() const { return FromDIP(wxSize(200, 20)); }

void StateBar::onPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    const wxSize size = GetClientSize();
    dc.SetPen(wxPen(colourOf(kBarFrame)));
    dc.SetBrush(wxBrush(colourOf(kBarTrack)));
    dc.DrawRectangle(0, 0, size.x, size.y);

    const int inner = std::max(0, size.x - 2);
    const int filled = inner * percent_ / 100;
    if (filled > 0 && size.y > 2) {
        const wxColour fill = colourOf(barFill(state_));
        dc.SetPen(wxPen(fill));
        dc.SetBrush(wxBrush(fill));
        dc.DrawRectangle(1, 1, filled, size.y - 2);
    }
}

}  // namespace quorin::common::cloud::gui
