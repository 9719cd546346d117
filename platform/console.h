#pragma once

// The terminal the program runs in (a console on Windows), or whatever its standard input and
// output were redirected to: what the terminal front end needs of them.
//
// Ends are C run-time descriptors (0 and 1 are the standard input and output; -1 is none). Text
// is UTF-8 on both sides. On Windows a console is written and read as UTF-16 whatever its code
// page, and redirected output gets the UTF-8 bytes unchanged.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace quorin::platform {

// True when `fd` is a terminal (a console on Windows).
bool isConsole(int fd);

// Writes all of `bytes`. False when the output refuses (a closed pipe, a hung-up terminal). A
// Windows console gets the text as UTF-16, and the controls of CursorControls carried out with
// its own calls.
bool writeToConsole(int fd, std::string_view bytes);

// The width of the terminal in columns; nullopt when `fd` is no terminal or does not tell.
std::optional<std::size_t> consoleColumns(int fd);

// Writing to a closed pipe or terminal fails the write instead of ending the process.
void keepRunningWhenOutputCloses();

// Gives the standard streams a terminal when the program has none of its own, as a Windows
// program of the GUI subsystem: the console of the process that started it, or a new console
// when that one has none. Standard streams that the starter redirected (to a file or a pipe) stay
// as they are. Nothing on Linux, where a program's terminal is the one it was started in.
void useConsoleForStandardStreams();

enum class InputWait {
    Ready,        // a read returns at once: with a byte, or with the end of input
    Nothing,      // the time passed without input
    Interrupted,  // a signal came first
    Closed,       // the end cannot be waited on (no descriptor, or a failure)
};

// Waits up to `timeout` (a negative one counts as 0). On a Windows console only typed characters
// count: key releases, mouse and focus events are dropped while waiting.
InputWait waitForInput(int fd, std::chrono::milliseconds timeout);

struct InputByte {
    enum class Status {
        Byte,
        End,          // end of input
        Interrupted,  // a signal came, or nothing could be taken just now
        Failed,
    };
    Status status = Status::Failed;
    char byte = 0;  // with Status::Byte
};

// Reads one byte, blocking until there is one. A Windows console hands over a line at once in
// line mode (with its line feed) and one key in single-key mode; the bytes not yet asked for
// are kept for the next reads. Ctrl-Z at the start of a console line is the end of input, as
// the Windows programs that read lines take it.
InputByte readInputByte(int fd);

enum class KeysMode {
    // Every key is readable at once and is not shown. Ctrl-C still interrupts.
    SingleKeys,
    // Whole lines with the terminal's own editing and echo.
    Lines,
};

// Puts a terminal's input in a keys mode while it lives and restores exactly the mode it found,
// on every way out. Inactive (and doing nothing) when `fd` is no terminal.
class ConsoleInputMode {
public:
    // `discardTypeAhead` also throws away the input not yet read, keys typed before included.
    ConsoleInputMode(int fd, KeysMode mode, bool discardTypeAhead);
    ConsoleInputMode(const ConsoleInputMode&) = delete;
    ConsoleInputMode& operator=(const ConsoleInputMode&) = delete;
    ~ConsoleInputMode();

    // The terminal took the mode.
    bool active() const { return active_; }

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool active_ = false;
};

// Lets a terminal take the controls of a block redrawn in place while it lives: carriage return,
// ESC [ n A ("cursor up") and ESC [ J ("erase below"). Inactive when `fd` is no terminal (the
// caller then writes plain lines). A Windows console needs no VT mode for them: writeToConsole
// carries them out with the console's own calls, which every console has (Wine's takes the VT
// mode but does not process it); only processed output is switched on if it was off.
class CursorControls {
public:
    explicit CursorControls(int fd);
    CursorControls(const CursorControls&) = delete;
    CursorControls& operator=(const CursorControls&) = delete;
    ~CursorControls();

    bool active() const { return active_; }

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
    bool active_ = false;
};

}  // namespace quorin::platform
