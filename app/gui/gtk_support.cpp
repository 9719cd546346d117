/*
 * Attaches style sheets to single widgets and converts wide text to the UTF-8 that GTK takes.
 */
#include "app/gui/gtk_support.h"

#include "support/text_encoding.h"

namespace quorin::common::cloud::gui {

void applyStyle(GtkWidget* widget, const char* css) {
    const GObjectRef<GtkCssProvider> provider(gtk_css_provider_new());
    // Length -1 reads the sheet up to its null terminator; the null error pointer gives the caller
    // no parse error.
    gtk_css_provider_load_from_data(provider.get(), css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string utf8(std::wstring_view text) { return wideToUtf8(std::wstring(text)); }

}  // namespace quorin::common::cloud::gui
