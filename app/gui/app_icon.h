#pragma once

// The program's icon at every size drawn, compiled into the program (a customer runs one file;
// there is no installed icon to load).

#include <wx/iconbndl.h>

#include <cstddef>

namespace quorin::common::cloud::gui {

struct EmbeddedFile {
    int label;  // the icon's size in pixels
    const unsigned char* data;
    std::size_t length;
};

// The PNG files of app/resources/icons, smallest first (generated at build time).
extern const EmbeddedFile kAppIconPngs[];
extern const std::size_t kAppIconPngsCount;

// Every size, for SetIcons. Needs the PNG image handler (BootstrapApp adds it).
wxIconBundle appIcons();

}  // namespace quorin::common::cloud::gui
