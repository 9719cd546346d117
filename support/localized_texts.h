#pragma once

// The program's user-visible texts, by string number, in the user's language.
//
// The tables live in the support layer rather than with the dialogs because the worker-side
// layers load texts too (a "Size:" notice, the workflow's error texts) and layers only look down.

#include <cstdint>
#include <string>

namespace quorin::common::cloud {

// Text numbers used by the program.
enum TextId : int {
    IDS_RESUMING_DOWNLOAD = 133,
    IDS_START = 134,
    IDS_DOWNLOADING = 135,
    IDS_ERROR = 136,
    IDS_UNABLE_TO_LAUNCH = 138,
    IDS_EXTRACTING = 140,
    IDS_UNABLE_TO_SAVE = 141,
    IDS_START_INSTALL_QUESTION = 143,
    IDS_START_INSTALL = 144,
    IDS_ERROR_DOWNLOADING = 145,
    IDS_TITLE = 146,
    IDS_UNKNOWN_ERROR = 148,
    IDS_DOWNLOAD_COMPLETE = 151,
    IDS_CLOSE = 152,
    IDS_PAUSE = 153,
    IDS_SIZE = 155,
    IDS_DOWNLOAD_PAUSED = 156,
    IDS_RESUME = 158,
    IDS_CHECKING_DOWNLOAD = 159,
    IDS_ELLIPSIS = 160,
    IDS_INITIALIZING = 161,
    IDS_OF = 163,
    IDS_EXIT = 164,
    IDS_UNIT_B = 165,
    IDS_UNIT_KB = 166,
    IDS_UNIT_MB = 167,
    IDS_UNIT_GB = 168,
    IDS_NO_CONNECTION = 170,
    IDS_TIME_LEFT = 171,
    IDS_FINISHING_STEP = 172,
};

// The text of `id`: first from the table of the user's default language (or, failing an exact
// table, its language's neutral table) when that entry is not empty; otherwise from the first
// table in the interface preference order (LANGUAGE, the locale's language, English (United
// States)) that holds the block of sixteen numbers around `id`. Empty when nothing is found.
// Reads only the environment and constant tables; callable from any thread.
std::wstring loadText(int id);

// "0 B", "1023 B", "1.50 KB", "50 MB", "3.99 GB": two decimals, rounded down, left out when
// both are zero. The whole part is written with the process's global locale.
std::wstring FormatSize(std::uint64_t bytes);

}  // namespace quorin::common::cloud
