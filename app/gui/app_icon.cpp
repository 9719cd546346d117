#include "app/gui/app_icon.h"

#include <wx/icon.h>
#include <wx/image.h>
#include <wx/mstream.h>

namespace quorin::common::cloud::gui {

wxIconBundle appIcons() {
    wxIconBundle bundle;
    for (std::size_t i = 0; i < kAppIconPngsCount; ++i) {
        const EmbeddedFile& png = kAppIconPngs[i];
        wxMemoryInputStream stream(png.data, png.length);
        const wxImage image(stream, wxBITMAP_TYPE_PNG);
        if (image.IsOk()) {
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(image));
            bundle.AddIcon(icon);
        }
    }
    return bundle;
}

}  // namespace quorin::common::cloud::gui
