#pragma once

// The program's icon at every size drawn, compiled into the program (a customer runs one file;
// there is no installed icon to load).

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

// Makes every size the icon of every window the program opens. A size that cannot be read is
// left out (and logged).
void useAppIcons();

}  // namespace quorin::common::cloud::gui
