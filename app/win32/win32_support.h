#pragma once

// Ownership of the GDI objects the dialogs make, and the measures they take of texts.

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

namespace quorin::common::cloud::win32 {

struct GdiObjectDelete {
    void operator()(HGDIOBJ object) const { ::DeleteObject(object); }
};
// A font, brush or bitmap of ours, deleted when this goes.
template <typename Handle>
using GdiObject = std::unique_ptr<std::remove_pointer_t<Handle>, GdiObjectDelete>;

// The program's own module, whose resources the dialogs are made from.
HINSTANCE programInstance();

// The window's text.
std::wstring windowText(HWND window);

// The size `text` takes in `window`'s font: on one line, or wrapped at `wrapWidth` pixels when
// that is given.
SIZE textExtent(HWND window, const std::wstring& text, int wrapWidth = 0);

// A window's place in its parent's client area.
RECT placeInParent(HWND window);

// The program's icon (resource 128) at the big and the small size, for the window's caption and
// task bar button.
void setProgramIcon(HWND window);

}  // namespace quorin::common::cloud::win32
