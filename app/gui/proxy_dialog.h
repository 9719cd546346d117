#pragma once

// The proxy settings dialog as a window over ProxySettingsForm, in the layout of its template
// (316 x 183 dialog units): why the service could not be reached, the check box "Use proxy
// settings:" that saves at once, the proxy field whose typing ticks it, the hint, the help
// address in blue (shown, not followed), OK and Cancel. Escape and the close box are Cancel,
// Enter is OK.

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "app/gui/gtk_support.h"
#include "app/proxy_settings_form.h"

namespace quorin::common::cloud::gui {

class ProxyDialog final {
public:
    // Reads "cloud.ini" in the working directory. `reasons` take the places of the template's
    // three reason lines; places without one stay empty.
    ProxyDialog(GtkWindow* parent, const std::vector<std::wstring>& reasons);

    // Shows the dialog above `parent` until it ends; true for OK.
    bool runModal();

    const ProxySettingsForm& form() const { return form_; }

private:
    void createControls(const std::vector<std::wstring>& reasons);
    void end(bool ok);
    static gboolean onKeyPress(GtkWidget* widget, GdkEventKey* event, gpointer self);

    ProxySettingsForm form_;
    OwnedWindow dialog_;
    ModalLoop loop_;
    bool ok_ = false;
    // Set while the box is ticked from the form, which is no click.
    bool updating_ = false;
    GtkWidget* useProxy_ = nullptr;
    GtkWidget* proxy_ = nullptr;
};

}  // namespace quorin::common::cloud::gui
