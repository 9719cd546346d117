#pragma once

// Keys and line input on the terminal of the terminal front end.
//
// During the download the front end reads single keys (SingleKeyMode, readPendingKey) so that
// "p" and "q" act without Enter and without showing on the screen. A question needs a whole line
// with the usual editing and echo, so it switches back for as long as it reads (LineInputMode).
// Both restore exactly the mode they found, on every way out.

#include <chrono>

#include "platform/console.h"

namespace quorin::common::cloud {

// The keys of the progress dialog's two buttons; either case works.
inline constexpr char kActionKey = 'p';
inline constexpr char kExitKey = 'q';

enum class KeyCommand { None, Action, Exit };
KeyCommand commandForKey(char key);

// Single keys without echo: every key is readable at once. Signal keys (Ctrl-C) still work.
// Output processing is left alone.
class SingleKeyMode {
public:
    explicit SingleKeyMode(int fd) : mode_(fd, platform::KeysMode::SingleKeys, false) {}
    bool active() const { return mode_.active(); }

private:
    platform::ConsoleInputMode mode_;
};

// Lines with the terminal's editing and echo, for reading one answer line. Keys typed before it
// began are discarded so that a stray key pressed during the download cannot answer a question.
class LineInputMode {
public:
    explicit LineInputMode(int fd) : mode_(fd, platform::KeysMode::Lines, true) {}
    bool active() const { return mode_.active(); }

private:
    platform::ConsoleInputMode mode_;
};

struct PendingKey {
    enum class Status { Key, NoKey, Closed };
    Status status = Status::NoKey;
    char key = 0;  // with Status::Key
};

// Waits up to `timeout` (a negative one counts as 0) for one byte on `fd` and reads it. Closed at
// end of input or when the descriptor fails, so that a loop can stop asking; NoKey after the
// timeout or an interruption.
PendingKey readPendingKey(int fd, std::chrono::milliseconds timeout);

}  // namespace quorin::common::cloud
