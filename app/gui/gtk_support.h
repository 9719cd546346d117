#pragma once

// Ownership of GTK and GLib objects in C++: references dropped and windows destroyed when their
// owner goes, and a main loop run until a dialog ends.

#include <gtk/gtk.h>

#include <memory>
#include <string>

namespace quorin::common::cloud::gui {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// A reference held on a GObject.
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

// A toplevel window of ours: destroyed, with all its children, when this goes.
class OwnedWindow {
public:
    explicit OwnedWindow(GtkWidget* window) : window_(window) {}
    OwnedWindow(const OwnedWindow&) = delete;
    OwnedWindow& operator=(const OwnedWindow&) = delete;
    ~OwnedWindow() { gtk_widget_destroy(window_); }

    GtkWidget* widget() const { return window_; }
    GtkWindow* window() const { return GTK_WINDOW(window_); }

private:
    GtkWidget* window_;
};

// What a dialog's modal run turns on: the loop that runs until quit() and, when the dialog is
// quit before it ran, does not run at all.
class ModalLoop {
public:
    ModalLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ModalLoop(const ModalLoop&) = delete;
    ModalLoop& operator=(const ModalLoop&) = delete;
    ~ModalLoop() { g_main_loop_unref(loop_); }

    void run() {
        if (!quit_) {
            g_main_loop_run(loop_);
        }
    }
    void quit() {
        quit_ = true;
        g_main_loop_quit(loop_);
    }
    bool quitted() const { return quit_; }

private:
    GMainLoop* loop_;
    bool quit_ = false;
};

// Applies a style sheet to one widget only (not to the screen, which other windows share).
void applyStyle(GtkWidget* widget, const char* css);

std::string utf8(std::wstring_view text);

}  // namespace quorin::common::cloud::gui
