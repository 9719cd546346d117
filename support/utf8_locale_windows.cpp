#include "support/utf8_locale.h"

#include "support/logging.h"

namespace quorin::common::cloud {

// Nothing to prepare for paths: Boost.Filesystem is not used on Windows, and std::filesystem
// reads a narrow name in the ANSI code page whatever the locale, so UTF-8 names are made into
// paths by platform/utf8_path.h. Text for the console goes to it as UTF-16
// through platform/console.h, so no code page is set either.
void installUtf8Locale(bool global) {
    LOG_AT(DEBUG) << "Locale: " << utf8LocaleName(userLocaleName())
                  << " (classic rules, UTF-8 conversions)";
    if (global) {
        std::locale::global(programLocale());
    }
}

}  // namespace quorin::common::cloud
