#include "app/gui/proxy_dialog.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/gui/dialog_units.h"
#include "platform/process.h"
#include "support/text_encoding.h"

namespace quorin::common::cloud::gui {
namespace {

// The template, in dialog units.
constexpr int kWidth = 316;
constexpr int kHeight = 183;
constexpr int kMargin = 7;
constexpr int kHelpWidth = 270;
constexpr int kReasonWidth = kWidth - 20 - kMargin;

// The height of a wrapping label's text at `width` pixels.
int wrappedHeight(GtkWidget* label, int width) {
    const GObjectRef<PangoLayout> layout(
        gtk_widget_create_pango_layout(label, gtk_label_get_text(GTK_LABEL(label))));
    pango_layout_set_width(layout.get(), width * PANGO_SCALE);
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    int layoutWidth = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout.get(), &layoutWidth, &height);
    return height;
}

struct Place {
    int x;
    int y;
    int width;
    int height;
};

// Places controls at their template positions, widening any whose text needs more room and
// pushing what lies below a row that had to grow taller; then sizes the window to hold all.
class TemplateLayout {
public:
    TemplateLayout(GtkWidget* fixed, const DialogUnits& units) : fixed_(fixed), units_(units) {}

    // A label that wraps keeps the template's width and grows only downwards.
    void place(GtkWidget* control, Place at, bool wraps = false) {
        gtk_fixed_put(GTK_FIXED(fixed_), control, 0, 0);
        const int templateWidth = units_.x(at.width);
        const int templateHeight = units_.y(at.height);
        int width = templateWidth;
        int height = 0;
        if (wraps) {
            // GtkFixed gives a child its natural size, which for a wrapping label is as wide as
            // its characters allow: as many as the place holds (a dialog unit is a quarter of
            // an average character).
            gtk_label_set_max_width_chars(GTK_LABEL(control), at.width / 4);
            height = wrappedHeight(control, templateWidth);
        } else {
            GtkRequisition natural{};
            gtk_widget_get_preferred_size(control, nullptr, &natural);
            width = std::max(templateWidth, natural.width);
            height = natural.height;
        }
        height = std::max(templateHeight, height);
        const int x = units_.x(at.x);
        const int top = units_.y(at.y) + shiftAbove(at.y);
        gtk_fixed_move(GTK_FIXED(fixed_), control, x, top);
        gtk_widget_set_size_request(control, width, height);
        rows_.push_back({at.y + at.height, top + height - (units_.y(at.y) + templateHeight)});
        right_ = std::max(right_, x + width);
        bottom_ = std::max(bottom_, top + height);
    }

    // Grows the template's client size to what was placed, plus the margin.
    void fitWindow() {
        gtk_widget_set_size_request(fixed_, std::max(units_.x(kWidth), right_ + units_.x(kMargin)),
                                    std::max(units_.y(kHeight), bottom_ + units_.y(kMargin)));
    }

private:
    struct Row {
        int templateBottom;  // dialog units
        int grownBy;         // pixels
    };

    // How far rows that end above `templateTop` have pushed it down.
    int shiftAbove(int templateTop) const {
        int shift = 0;
        for (const Row& row : rows_) {
            if (row.templateBottom <= templateTop) {
                shift = std::max(shift, row.grownBy);
            }
        }
        return shift;
    }

    GtkWidget* fixed_;
    const DialogUnits& units_;
    std::vector<Row> rows_;
    int right_ = 0;
    int bottom_ = 0;
};

GtkWidget* text(std::wstring_view label) {
    GtkWidget* widget = gtk_label_new(utf8(label).c_str());
    gtk_label_set_xalign(GTK_LABEL(widget), 0);
    gtk_label_set_yalign(GTK_LABEL(widget), 0);
    return widget;
}

// The help address as a link in blue, reached by Tab and opened in the browser.
GtkWidget* helpLink(const std::wstring& address) {
    const std::string target = utf8(address);
    char* escaped = g_markup_escape_text(target.c_str(), -1);
    const std::string markup = std::string("<a href=\"") + escaped + "\">" + escaped + "</a>";
    g_free(escaped);
    GtkWidget* link = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(link), markup.c_str());
    gtk_label_set_xalign(GTK_LABEL(link), 0);
    gtk_label_set_track_visited_links(GTK_LABEL(link), FALSE);
    applyStyle(link, "label link, label link:hover { color: #0000ff; }");
    g_signal_connect(link, "activate-link", G_CALLBACK(+[](GtkLabel*, const gchar* uri, gpointer) {
                         platform::openAddress(uri);
                         return TRUE;
                     }),
                     nullptr);
    return link;
}

}  // namespace

ProxyDialog::ProxyDialog(GtkWindow* parent, const std::vector<std::wstring>& reasons)
    : dialog_(gtk_window_new(GTK_WINDOW_TOPLEVEL)) {
    gtk_window_set_title(dialog_.window(), utf8(kProxyDialogCaption).c_str());
    gtk_window_set_transient_for(dialog_.window(), parent);
    gtk_window_set_modal(dialog_.window(), TRUE);
    gtk_window_set_resizable(dialog_.window(), FALSE);
    gtk_window_set_type_hint(dialog_.window(), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(dialog_.window(), GTK_WIN_POS_CENTER_ON_PARENT);
    createControls(reasons);
    g_signal_connect(dialog_.widget(), "key-press-event", G_CALLBACK(&ProxyDialog::onKeyPress), this);
    g_signal_connect_swapped(dialog_.widget(), "delete-event", G_CALLBACK(+[](ProxyDialog* self) {
                                 self->end(false);
                                 return TRUE;
                             }),
                             this);
}

bool ProxyDialog::runModal() {
    gtk_widget_grab_focus(proxy_);
    gtk_window_present(dialog_.window());
    loop_.run();
    gtk_widget_hide(dialog_.widget());
    return ok_;
}

void ProxyDialog::createControls(const std::vector<std::wstring>& reasons) {
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(dialog_.widget()), fixed);
    const DialogUnits units(dialog_.widget());
    TemplateLayout layout(fixed, units);
    // The texts line up on one left edge, the hint under the field it explains.
    layout.place(text(kProxyDialogExplanation[0]), {20, 16, 245, 8});
    // A reason may quote a long message: it wraps within the dialog's width instead of
    // widening it.
    for (std::size_t i = 0; i < 3; ++i) {
        GtkWidget* line = text(i < reasons.size() ? L"- " + reasons[i] : std::wstring());
        gtk_label_set_line_wrap(GTK_LABEL(line), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(line), PANGO_WRAP_WORD_CHAR);
        layout.place(line, {20, 29 + 11 * static_cast<int>(i), kReasonWidth, 8}, true);
    }
    layout.place(text(kProxyDialogExplanation[4]), {20, 62, 117, 8});

    useProxy_ = gtk_check_button_new_with_label(utf8(kProxyDialogCheckBoxText).c_str());
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(useProxy_), form_.enabled());
    layout.place(useProxy_, {20, 81, 79, 10});
    layout.place(text(kProxyDialogFieldLabel), {20, 96, 25, 9});
    proxy_ = gtk_entry_new();
    // Filled before the signals are connected: filling the field is not typing, so it must not
    // tick the box.
    gtk_entry_set_text(GTK_ENTRY(proxy_), wideToUtf8(form_.proxy()).c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(proxy_), TRUE);
    layout.place(proxy_, {47, 94, 222, 16});
    layout.place(text(kProxyDialogFormatHint), {47, 113, 222, 8});

    GtkWidget* help = text(kProxyDialogHelpText);
    gtk_label_set_line_wrap(GTK_LABEL(help), TRUE);
    layout.place(help, {20, 130, kHelpWidth, 18}, true);
    const std::wstring address = proxyHelpAddress();
    if (!address.empty()) {
        layout.place(helpLink(address), {20, 149, 84, 8});
    }

    GtkWidget* ok = gtk_button_new_with_label(utf8(kProxyDialogOkText).c_str());
    GtkWidget* cancel = gtk_button_new_with_label(utf8(kProxyDialogCancelText).c_str());
    // The desktop's order: GTK desktops put the affirmative button last, Windows first.
    gboolean windowsOrder = FALSE;
    g_object_get(gtk_widget_get_settings(dialog_.widget()), "gtk-alternative-button-order",
                 &windowsOrder, nullptr);
    layout.place(windowsOrder ? ok : cancel, {205, 162, 50, 14});
    layout.place(windowsOrder ? cancel : ok, {259, 162, 50, 14});
    layout.fitWindow();
    gtk_widget_set_can_default(ok, TRUE);
    gtk_window_set_default(dialog_.window(), ok);
    gtk_widget_show_all(fixed);

    g_signal_connect_swapped(useProxy_, "toggled", G_CALLBACK(+[](ProxyDialog* self) {
                                 if (!self->updating_) {
                                     self->form_.clickCheckBox(gtk_toggle_button_get_active(
                                         GTK_TOGGLE_BUTTON(self->useProxy_)));
                                 }
                             }),
                             this);
    g_signal_connect_swapped(proxy_, "changed", G_CALLBACK(+[](ProxyDialog* self) {
                                 self->form_.changeText(
                                     utf8ToWide(gtk_entry_get_text(GTK_ENTRY(self->proxy_))));
                                 self->updating_ = true;
                                 gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(self->useProxy_),
                                                              self->form_.enabled());
                                 self->updating_ = false;
                             }),
                             this);
    g_signal_connect_swapped(ok, "clicked", G_CALLBACK(+[](ProxyDialog* self) { self->end(true); }),
                             this);
    g_signal_connect_swapped(cancel, "clicked",
                             G_CALLBACK(+[](ProxyDialog* self) { self->end(false); }), this);
}

gboolean ProxyDialog::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer self) {
    if (event->keyval == GDK_KEY_Escape) {
        static_cast<ProxyDialog*>(self)->end(false);
        return TRUE;
    }
    return FALSE;
}

void ProxyDialog::end(bool ok) {
    if (loop_.quitted()) {
        return;
    }
    if (ok) {
        form_.ok();
    } else {
        form_.cancel();
    }
    ok_ = ok;
    loop_.quit();
}

}  // namespace quorin::common::cloud::gui
