/*
 * Decodes each embedded PNG icon into a pixbuf and hands the readable ones to GTK as the default
 * icon list for every window; a size that fails to decode is logged and skipped.
 */
#include "app/gui/app_icon.h"

#include <gtk/gtk.h>

#include <vector>

#include "app/gui/gtk_support.h"
#include "support/logging.h"

namespace quorin::common::cloud::gui {
namespace {

GObjectRef<GdkPixbuf> readPng(const EmbeddedFile& png) {
    const GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    GError* error = nullptr;
    if (loader && gdk_pixbuf_loader_write(loader.get(), png.data, png.length, &error) &&
        gdk_pixbuf_loader_close(loader.get(), &error)) {
        GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
        // The loader owns this pixbuf and is unreffed on return, so an extra reference is taken
        // for the caller.
        return GObjectRef<GdkPixbuf>(image != nullptr ? GDK_PIXBUF(g_object_ref(image)) : nullptr);
    }
    if (loader) {
        gdk_pixbuf_loader_close(loader.get(), nullptr);
    }
    LOG_AT(WARNING) << "Cannot read the " << png.label << " pixel icon: "
                    << (error != nullptr ? error->message : "no PNG reader");
    g_clear_error(&error);
    return nullptr;
}

}  // namespace

void useAppIcons() {
    std::vector<GObjectRef<GdkPixbuf>> images;
    GList* list = nullptr;
    for (std::size_t i = 0; i < kAppIconPngsCount; ++i) {
        if (auto image = readPng(kAppIconPngs[i])) {
            list = g_list_append(list, image.get());
            // The vector keeps each pixbuf referenced until GTK has taken its own, since the list
            // holds bare pointers.
            images.push_back(std::move(image));
        }
    }
    // GTK takes references of its own.
    gtk_window_set_default_icon_list(list);
    g_list_free(list);
}

}  // namespace quorin::common::cloud::gui
