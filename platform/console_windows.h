#pragma once

// Windows only: the pieces of the console layer (console.h, interrupts.h) that its Windows
// files share and that tests reach without a console.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::platform {

// The handle behind a C run-time descriptor; INVALID_HANDLE_VALUE for none.
HANDLE handleOf(int fd);

// A piece of what is written to a console: text, or one of the controls of a block redrawn in
// place (console.h), which the layer carries out with the console's own calls.
struct OutputPiece {
    enum class Kind { Text, CursorUp, EraseBelow };
    Kind kind;
    std::string text;  // Text: UTF-8, carriage returns and line feeds included
    int lines;         // CursorUp
    bool operator==(const OutputPiece&) const = default;
};

// ESC [ n A (n lines up, 1 without n) and ESC [ J or ESC [ 0 J (erase from the cursor to the end
// of the window) become controls; every other byte, another escape sequence's included, is text.
std::vector<OutputPiece> splitControls(std::string_view bytes);

// What a console input event types: the key's character as often as the key repeated. Empty for
// a released key, a key without a character (Shift, the arrows) and every other event (mouse,
// focus, window size). The one release that types is that of Alt after a code typed on the
// number pad (Alt+0228).
std::wstring typedText(const INPUT_RECORD& record);

// A line as a console in line mode hands it over ("...\r\n", or "...\r" without processed
// input): the bytes the reader gets (UTF-8, ending with "\n"); nullopt when the line begins with
// Ctrl-Z, which ends the input there.
std::optional<std::string> consoleLineBytes(std::wstring_view line);

// Ends the console line being read, if one is, as if Ctrl-C had been pressed during the read:
// the read then tells InputByte::Status::Interrupted. For the control handler, which runs on a
// thread of its own, after it has set the flag of interruptRequested(): Wine leaves the read
// waiting for Enter after Ctrl-C. A line read does not begin while the flag is set.
void endConsoleLineRead();

// The flag of InterruptWatch: an interrupt came and has not been cleared.
bool interruptRequested();

// What a console control event asks of the program.
enum class ControlAction {
    Pass,             // not ours: the next handler (in the end the system's) takes it
    Interrupt,        // Ctrl-C, Ctrl-Break: the front end stops as after SIGINT
    InterruptAndHold, // the console closes: as Interrupt, and the process is held meanwhile,
                      // since the system ends it as soon as the handler returns
};
ControlAction controlAction(DWORD event);

// The handler that InterruptWatch installs; the system calls it on a thread of its own.
BOOL WINAPI onConsoleControl(DWORD event);

}  // namespace quorin::platform
