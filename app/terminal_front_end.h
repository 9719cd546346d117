#pragma once

// The progress dialog run in a terminal: the dialog's logic, a TerminalView to draw it, the
// window's message queue, the keys p (the action button) and q (Exit), and Ctrl-C.
//
// With no one to press a key (input not a terminal, or its input has ended) the run is
// unattended: when the current download run has ended and nothing is left to show, the front end
// stops instead of waiting for a key that will never come (a failed run, a cancelled proxy
// question, a run that stopped without a message). --yes and --no only answer the question: with
// a terminal on the input a paused or failed run still waits for p or q.

#include <functional>
#include <memory>
#include <optional>

#include "downloader/download_run.h"
#include "platform/messages.h"

namespace quorin::common::cloud {

// Exit statuses of the terminal front end.
inline constexpr int kExitHandedOver = 0;      // the hand-over finished
inline constexpr int kExitNotFinished = 1;     // Exit, a failure, or an unattended stop
inline constexpr int kExitInterrupted = 130;   // Ctrl-C, SIGTERM, the console window closed

struct TerminalFrontEndOptions {
    int inputFd = 0;
    int outputFd = 1;
    std::optional<bool> answer;  // --yes / --no
};

// Runs the dialog until it ends; returns one of the exit statuses above. Takes the interrupts
// while it runs (platform/interrupts.h); download workers are started shielded from them, so
// that on Linux the signal reaches the dialog thread and interrupts a question being read.
int runTerminalFrontEnd(const TerminalFrontEndOptions& options, RunMaker makeRun);

}  // namespace quorin::common::cloud
