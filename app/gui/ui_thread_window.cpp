#include "app/gui/ui_thread_window.h"

#include <glib.h>

#include <utility>

namespace quorin::common::cloud::gui {
namespace {

// The idle source keeps the window alive, so it can still see whether it was closed meanwhile.
using Keeper = std::shared_ptr<UiThreadWindow>;

}  // namespace

std::shared_ptr<UiThreadWindow> UiThreadWindow::create(Deliver deliver) {
    auto window = std::shared_ptr<UiThreadWindow>(new UiThreadWindow(std::move(deliver)));
    // GLib queues idle callbacks before its loop runs.
    window->queue_.open();
    return window;
}

UiThreadWindow::UiThreadWindow(Deliver deliver)
    : queue_(std::move(deliver), [this] { return requestTurn(); }) {}

bool UiThreadWindow::requestTurn() {
    // g_idle_add is GLib's thread-safe way onto the loop of the UI thread.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer keeper) -> gboolean {
            (*static_cast<Keeper*>(keeper))->queue_.takeTurn();
            return G_SOURCE_REMOVE;
        },
        new Keeper(shared_from_this()), [](gpointer keeper) { delete static_cast<Keeper*>(keeper); });
    return true;
}

}  // namespace quorin::common::cloud::gui
