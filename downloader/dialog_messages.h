#pragma once

// The messages the download worker posts to the progress dialog. Numbers are fixed.
//
// Payloads: WM_DL_PROGRESS and WM_DL_CHECK_PROGRESS carry a fraction; WM_DL_ERROR, WM_DL_STATUS,
// WM_DL_TOTAL_SIZE, WM_DL_CHECKING_FILE, WM_DL_EXTRACTING and WM_DL_INFO carry a wide text, and
// WM_DL_NO_CONNECTION the reasons of the failed check, one per line; the rest carry none. wParam is 0 except for WM_DL_TOTAL_SIZE (bytes of the whole file set),
// WM_DL_RESUMED_BYTES (bytes of a file already present, with the file's name as its text),
// WM_DL_DOWNLOAD_COMPLETE (100 when the monitor posts it, 0 from the workflow) and WM_DL_INFO
// (kAttemptFailed for a failure of one attempt, which the run may still mend; kFileName for the
// name of the file the run has turned to; 0 for the rest).

#include "platform/messages.h"

namespace quorin::common::cloud {

using platform::kWmApp;

inline constexpr unsigned WM_DL_PROGRESS = kWmApp + 1;
inline constexpr unsigned WM_DL_FINISHED = kWmApp + 2;
inline constexpr unsigned WM_DL_ERROR = kWmApp + 3;
inline constexpr unsigned WM_DL_DOWNLOADING = kWmApp + 4;
inline constexpr unsigned WM_DL_STATUS = kWmApp + 5;
inline constexpr unsigned WM_DL_TOTAL_SIZE = kWmApp + 6;
inline constexpr unsigned WM_DL_CHECKING_FILE = kWmApp + 7;
inline constexpr unsigned WM_DL_RESUMED_BYTES = kWmApp + 8;
inline constexpr unsigned WM_DL_DOWNLOAD_COMPLETE = kWmApp + 9;
inline constexpr unsigned WM_DL_CHECK_PROGRESS = kWmApp + 10;
inline constexpr unsigned WM_DL_EXTRACTING = kWmApp + 11;
inline constexpr unsigned WM_DL_INFO = kWmApp + 12;
// kWmApp + 13 is not used.
inline constexpr unsigned WM_DL_NO_CONNECTION = kWmApp + 14;

// Posted last by a run that was stopped (Pause, Exit) once its worker has ended: a stopped run
// posts nothing else at its end, and an Exit during delivery waits for it.
inline constexpr unsigned WM_DL_RUN_ENDED = kWmApp + 0x101;

// WM_DL_INFO's wParam for a failed attempt (a transfer error, a digest mismatch, a refusal): a
// reason to show, not the run's error, which only WM_DL_ERROR is.
inline constexpr std::uintptr_t kAttemptFailed = 1;
// WM_DL_INFO's wParam for the name of the file the run has turned to.
inline constexpr std::uintptr_t kFileName = 2;

}  // namespace quorin::common::cloud
