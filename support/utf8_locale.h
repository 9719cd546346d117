#pragma once

// The program's text locale: the user's locale turned into its UTF-8 form, so that narrow text
// and narrow path names are always UTF-8.

#include <string>

namespace quorin::common::cloud {

// "de_DE.ISO-8859-1" -> "de_DE.UTF-8", "English_United States.1252" ->
// "English_United States.UTF-8"; a name without a dot (such as "C") -> "en_US.UTF-8".
std::string utf8LocaleName(const std::string& userLocaleName);

// The name of the user's default locale; "C" when the environment names a locale that is not
// installed (glibc refuses to make it), so that start-up never fails on that.
std::string userLocaleName();

// Generates the UTF-8 form of the user's locale with Boost.Locale and installs it as the locale
// of Boost.Filesystem path conversions. With `global`, also as the process-wide locale.
void installUtf8Locale(bool global);

}  // namespace quorin::common::cloud
