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
//
// Never fails on the user's environment. When LANG/LC_* name a locale that is not generated,
// the global call (made at start-up, before any other thread runs) briefly sets LC_ALL to "C"
// around Boost.Filesystem's first use, which would otherwise throw, and restores it. A first
// call that is not global, from a process whose environment names no existing locale, leaves
// the path locale as it is (logged at WARNING) instead of touching the environment.
void installUtf8Locale(bool global);

}  // namespace quorin::common::cloud
