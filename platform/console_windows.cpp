#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>

#include "platform/console_windows.h"
#include "platform/utf16_windows.h"

namespace quorin::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A redirected pipe cannot be waited on: it is looked at this often until input is there.
constexpr DWORD kPipeLookMs = 10;
// WriteConsoleW takes a bounded amount at once on older systems.
constexpr std::size_t kConsoleWriteUnits = 8192;
// Enough for a typed answer in one call; a longer line takes several.
constexpr DWORD kConsoleReadUnits = 256;

bool consoleMode(HANDLE handle, DWORD& mode) {
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) != 0;
}

bool isConsoleHandle(HANDLE handle) {
    DWORD mode = 0;
    return consoleMode(handle, mode);
}

// The bytes of console input read but not yet asked for. The process has one console, whose
// input the dialog thread alone reads.
std::string& pendingConsoleBytes() {
    static std::string bytes;
    return bytes;
}

// How often, and how long each time, the control handler tries to end a line read that has not
// begun to wait when it first tries.
constexpr int kEndReadAttempts = 100;
constexpr DWORD kEndReadWaitMs = 20;

// The thread reading a console line, so that Ctrl-C can end its read as a signal ends read() on
// Linux. Only that read: the dialog thread's other I/O is never cancelled.
struct LineReader {
    std::mutex lock;
    HANDLE thread = nullptr;  // while a line is read
    // Set while no line is read: a manual-reset event, made once for the process.
    HANDLE idle = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
};

LineReader& lineReader() {
    static LineReader reader;
    return reader;
}

class ReadingLine {
public:
    ReadingLine() {
        HANDLE self = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                               &self, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            return;  // the read cannot be ended early then; Enter still ends it
        }
        const std::lock_guard<std::mutex> guard(lineReader().lock);
        lineReader().thread = self;
        ::ResetEvent(lineReader().idle);
    }
    ReadingLine(const ReadingLine&) = delete;
    ReadingLine& operator=(const ReadingLine&) = delete;
    ~ReadingLine() {
        const std::lock_guard<std::mutex> guard(lineReader().lock);
        if (lineReader().thread != nullptr) {
            ::CloseHandle(lineReader().thread);
            lineReader().thread = nullptr;
        }
        ::SetEvent(lineReader().idle);
    }
};

DWORD millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::numeric_limits<DWORD>::max() - 1));
}

Clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    return Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
}

bool writeFileBytes(HANDLE handle, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(
            std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

bool writeConsoleUnits(HANDLE handle, std::wstring_view text) {
    while (!text.empty()) {
        std::size_t units = std::min(text.size(), kConsoleWriteUnits);
        // A surrogate pair stays in one call.
        if (units < text.size() && IS_HIGH_SURROGATE(text[units - 1])) {
            --units;
        }
        DWORD written = 0;
        if (!::WriteConsoleW(handle, text.data(), static_cast<DWORD>(units), &written, nullptr) ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

bool moveCursorUp(HANDLE handle, int lines) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle, &info)) {
        return false;
    }
    COORD position = info.dwCursorPosition;
    position.Y = static_cast<SHORT>(std::max(0, position.Y - lines));
    return ::SetConsoleCursorPosition(handle, position) != 0;
}

// From the cursor to the end of the window, or of the cursor's line when the window was scrolled
// away from it; the cursor stays.
bool eraseBelow(HANDLE handle) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handle, &info)) {
        return false;
    }
    const COORD from = info.dwCursorPosition;
    const int lastRow = std::max<int>(info.srWindow.Bottom, from.Y);
    const auto cells =
        static_cast<DWORD>((lastRow - from.Y + 1) * info.dwSize.X - from.X);
    DWORD done = 0;
    return ::FillConsoleOutputCharacterW(handle, L' ', cells, from, &done) &&
           ::FillConsoleOutputAttribute(handle, info.wAttributes, cells, from, &done);
}

bool writeConsoleText(HANDLE handle, std::string_view bytes) {
    for (const OutputPiece& piece : splitControls(bytes)) {
        bool done = false;
        switch (piece.kind) {
            case OutputPiece::Kind::Text:
                done = writeConsoleUnits(handle, utf8ToUtf16(piece.text));
                break;
            case OutputPiece::Kind::CursorUp:
                done = moveCursorUp(handle, piece.lines);
                break;
            case OutputPiece::Kind::EraseBelow:
                done = eraseBelow(handle);
                break;
        }
        if (!done) {
            return false;
        }
    }
    return true;
}

// Drops the console events that type nothing until one that does is first in line.
InputWait waitForTypedKey(HANDLE handle, Clock::time_point deadline) {
    for (;;) {
        const DWORD left = millisecondsUntil(deadline);
        const DWORD woken = ::WaitForSingleObject(handle, left);
        if (woken == WAIT_TIMEOUT) {
            return InputWait::Nothing;
        }
        if (woken != WAIT_OBJECT_0) {
            return InputWait::Closed;
        }
        INPUT_RECORD record{};
        DWORD count = 0;
        if (!::PeekConsoleInputW(handle, &record, 1, &count)) {
            return InputWait::Closed;
        }
        if (count == 0) {
            if (left == 0) {
                return InputWait::Nothing;
            }
            continue;
        }
        if (!typedText(record).empty()) {
            return InputWait::Ready;
        }
        if (!::ReadConsoleInputW(handle, &record, 1, &count)) {
            return InputWait::Closed;
        }
    }
}

InputWait waitForPipe(HANDLE handle, Clock::time_point deadline) {
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
            // The writer has gone: the read tells the end of input.
            return ::GetLastError() == ERROR_BROKEN_PIPE ? InputWait::Ready : InputWait::Closed;
        }
        if (available > 0) {
            return InputWait::Ready;
        }
        const DWORD left = millisecondsUntil(deadline);
        if (left == 0) {
            return InputWait::Nothing;
        }
        ::Sleep(std::min(left, kPipeLookMs));
    }
}

// Without processed input the console ends a line with the carriage return alone.
InputByte::Status readConsoleLine(HANDLE handle, DWORD mode, std::string& pending) {
    const wchar_t lineEnd = (mode & ENABLE_PROCESSED_INPUT) != 0 ? L'\n' : L'\r';
    // Registered before the interrupt is looked at: an interrupt that comes after the look
    // finds the reader and ends its read.
    const ReadingLine reading;
    std::wstring line;
    wchar_t units[kConsoleReadUnits];
    while (line.empty() || line.back() != lineEnd) {
        if (interruptRequested()) {
            return InputByte::Status::Interrupted;
        }
        DWORD got = 0;
        ::SetLastError(ERROR_SUCCESS);
        const BOOL read = ::ReadConsoleW(handle, units, kConsoleReadUnits, &got, nullptr);
        const DWORD error = ::GetLastError();
        // Ended by Ctrl-C, as a signal ends read() with EINTR: the console itself ends the read
        // with ERROR_OPERATION_ABORTED on Windows, endConsoleLineRead() with whatever error
        // the cancelled read has (Wine: ERROR_INVALID_HANDLE).
        if (error == ERROR_OPERATION_ABORTED || (!read && interruptRequested())) {
            return InputByte::Status::Interrupted;
        }
        if (!read) {
            return InputByte::Status::Failed;
        }
        if (got == 0) {
            return InputByte::Status::End;
        }
        line.append(units, got);
    }
    std::optional<std::string> bytes = consoleLineBytes(line);
    if (!bytes) {
        return InputByte::Status::End;
    }
    pending += *bytes;
    return InputByte::Status::Byte;
}

InputByte::Status readConsoleKey(HANDLE handle, std::string& pending) {
    std::wstring typed;
    // A character beyond the first plane comes as two events, one for each surrogate.
    while (typed.empty() || IS_HIGH_SURROGATE(typed.back())) {
        INPUT_RECORD record{};
        DWORD count = 0;
        if (!::ReadConsoleInputW(handle, &record, 1, &count)) {
            return InputByte::Status::Failed;
        }
        typed += typedText(record);
    }
    // Enter types a carriage return; a terminal hands it over as a line feed.
    std::replace(typed.begin(), typed.end(), L'\r', L'\n');
    pending += utf16ToUtf8(typed);
    return InputByte::Status::Byte;
}

InputByte readConsoleByte(HANDLE handle) {
    std::string& pending = pendingConsoleBytes();
    if (pending.empty()) {
        DWORD mode = 0;
        if (!consoleMode(handle, mode)) {
            return {InputByte::Status::Failed};
        }
        const InputByte::Status status = (mode & ENABLE_LINE_INPUT) != 0
                                             ? readConsoleLine(handle, mode, pending)
                                             : readConsoleKey(handle, pending);
        if (status != InputByte::Status::Byte) {
            return {status};
        }
    }
    const char byte = pending.front();
    pending.erase(0, 1);
    return {InputByte::Status::Byte, byte};
}

InputByte readFileByte(HANDLE handle) {
    char byte = 0;
    DWORD got = 0;
    if (::ReadFile(handle, &byte, 1, &got, nullptr)) {
        return {got == 1 ? InputByte::Status::Byte : InputByte::Status::End, byte};
    }
    switch (::GetLastError()) {
        case ERROR_BROKEN_PIPE:
        case ERROR_HANDLE_EOF:
            return {InputByte::Status::End};
        case ERROR_OPERATION_ABORTED:
            return {InputByte::Status::Interrupted};
        default:
            return {InputByte::Status::Failed};
    }
}

}  // namespace

void endConsoleLineRead() {
    // A reader that has registered but not yet begun to wait has nothing to cancel yet: tried
    // again until it has left its read.
    for (int attempt = 0; attempt < kEndReadAttempts; ++attempt) {
        HANDLE idle = nullptr;
        {
            const std::lock_guard<std::mutex> guard(lineReader().lock);
            if (lineReader().thread == nullptr) {
                return;
            }
            ::CancelSynchronousIo(lineReader().thread);
            idle = lineReader().idle;
        }
        if (::WaitForSingleObject(idle, kEndReadWaitMs) == WAIT_OBJECT_0) {
            return;
        }
    }
}

HANDLE handleOf(int fd) {
    if (fd < 0) {
        return INVALID_HANDLE_VALUE;
    }
    const intptr_t handle = ::_get_osfhandle(fd);
    // -2: a standard descriptor with no stream behind it.
    if (handle == -1 || handle == -2) {
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(handle);
}

std::vector<OutputPiece> splitControls(std::string_view bytes) {
    std::vector<OutputPiece> pieces;
    const auto addText = [&pieces](std::string_view text) {
        if (text.empty()) {
            return;
        }
        if (pieces.empty() || pieces.back().kind != OutputPiece::Kind::Text) {
            pieces.push_back({OutputPiece::Kind::Text, {}, 0});
        }
        pieces.back().text += text;
    };
    while (!bytes.empty()) {
        const std::size_t escape = bytes.find("\x1b[");
        addText(bytes.substr(0, escape));
        if (escape == std::string_view::npos) {
            break;
        }
        std::size_t end = escape + 2;
        while (end < bytes.size() && bytes[end] >= '0' && bytes[end] <= '9') {
            ++end;
        }
        const std::string_view digits = bytes.substr(escape + 2, end - escape - 2);
        const char final = end < bytes.size() ? bytes[end] : '\0';
        if (final == 'A' && digits.size() <= 4) {
            const int lines = digits.empty() ? 1 : std::stoi(std::string(digits));
            pieces.push_back({OutputPiece::Kind::CursorUp, {}, std::max(lines, 1)});
            bytes.remove_prefix(end + 1);
        } else if (final == 'J' && (digits.empty() || digits == "0")) {
            pieces.push_back({OutputPiece::Kind::EraseBelow, {}, 0});
            bytes.remove_prefix(end + 1);
        } else {
            // Not one of the view's: shown as it is, as a console without the controls would.
            addText(bytes.substr(escape, 1));
            bytes.remove_prefix(escape + 1);
        }
    }
    return pieces;
}

std::wstring typedText(const INPUT_RECORD& record) {
    if (record.EventType != KEY_EVENT) {
        return {};
    }
    const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
    const wchar_t character = key.uChar.UnicodeChar;
    if (character == L'\0') {
        return {};
    }
    if (key.bKeyDown) {
        return std::wstring(std::max<WORD>(key.wRepeatCount, 1), character);
    }
    return key.wVirtualKeyCode == VK_MENU ? std::wstring(1, character) : std::wstring();
}

std::optional<std::string> consoleLineBytes(std::wstring_view line) {
    if (!line.empty() && line.front() == L'\x1a') {
        return std::nullopt;
    }
    std::wstring text(line);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, L"\r\n") == 0) {
        text.replace(text.size() - 2, 2, L"\n");
    } else if (!text.empty() && text.back() == L'\r') {
        text.back() = L'\n';
    }
    return utf16ToUtf8(text);
}

bool isConsole(int fd) {
    return isConsoleHandle(handleOf(fd));
}

bool writeToConsole(int fd, std::string_view bytes) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    // A console takes its text as UTF-16, whatever its code page; anything else gets the bytes.
    return isConsoleHandle(handle) ? writeConsoleText(handle, bytes)
                                   : writeFileBytes(handle, bytes);
}

std::optional<std::size_t> consoleColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!::GetConsoleScreenBufferInfo(handleOf(fd), &info)) {
        return std::nullopt;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(columns))
                       : std::nullopt;
}

void keepRunningWhenOutputCloses() {
    // Nothing to do: a write to a closed pipe fails with ERROR_NO_DATA and ends nothing.
}

void useConsoleForStandardStreams() {
    struct Stream {
        int fd;
        DWORD which;
        const wchar_t* device;
        DWORD access;
    };
    const Stream streams[] = {{0, STD_INPUT_HANDLE, L"CONIN$", GENERIC_READ | GENERIC_WRITE},
                              {1, STD_OUTPUT_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE},
                              {2, STD_ERROR_HANDLE, L"CONOUT$", GENERIC_READ | GENERIC_WRITE}};
    const auto redirected = [](const Stream& stream) {
        const HANDLE handle = ::GetStdHandle(stream.which);
        return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
               ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
    };
    if (std::all_of(std::begin(streams), std::end(streams), redirected)) {
        return;
    }
    if (::GetConsoleWindow() == nullptr && !::AttachConsole(ATTACH_PARENT_PROCESS)) {
        ::AllocConsole();
    }
    for (const Stream& stream : streams) {
        if (redirected(stream) && handleOf(stream.fd) != INVALID_HANDLE_VALUE) {
            continue;
        }
        const HANDLE console =
            ::CreateFileW(stream.device, stream.access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (console == INVALID_HANDLE_VALUE) {
            continue;
        }
        // The descriptor owns the handle from here; the standard handle names the same.
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(console),
                                         stream.fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (fd < 0) {
            ::CloseHandle(console);
            continue;
        }
        if (fd != stream.fd) {
            ::_dup2(fd, stream.fd);
            ::_close(fd);
        }
        ::SetStdHandle(stream.which, handleOf(stream.fd));
    }
}

InputWait waitForInput(int fd, std::chrono::milliseconds timeout) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return InputWait::Closed;
    }
    if (isConsoleHandle(handle)) {
        return pendingConsoleBytes().empty() ? waitForTypedKey(handle, deadlineAfter(timeout))
                                             : InputWait::Ready;
    }
    if (::GetFileType(handle) == FILE_TYPE_PIPE) {
        return waitForPipe(handle, deadlineAfter(timeout));
    }
    return InputWait::Ready;  // a file or a device such as NUL: a read returns at once
}

InputByte readInputByte(int fd) {
    const HANDLE handle = handleOf(fd);
    if (handle == INVALID_HANDLE_VALUE) {
        return {InputByte::Status::Failed};
    }
    return isConsoleHandle(handle) ? readConsoleByte(handle) : readFileByte(handle);
}

struct ConsoleInputMode::Saved {
    HANDLE handle;
    DWORD mode;
};

ConsoleInputMode::ConsoleInputMode(int fd, KeysMode mode, bool discardTypeAhead) {
    const HANDLE handle = handleOf(fd);
    DWORD found = 0;
    if (!consoleMode(handle, found)) {
        return;
    }
    saved_ = std::make_unique<Saved>(Saved{handle, found});
    // Processed input stays as it is: with it Ctrl-C reaches the control handler, not the keys.
    constexpr DWORD kLineFlags = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    const DWORD wanted = mode == KeysMode::SingleKeys ? found & ~kLineFlags : found | kLineFlags;
    active_ = ::SetConsoleMode(handle, wanted) != 0;
    if (active_ && discardTypeAhead) {
        ::FlushConsoleInputBuffer(handle);
        pendingConsoleBytes().clear();
    }
}

ConsoleInputMode::~ConsoleInputMode() {
    if (saved_) {
        ::SetConsoleMode(saved_->handle, saved_->mode);
    }
}

struct CursorControls::Saved {
    HANDLE handle;
    DWORD mode;
};

// The console's own calls carry out the controls (writeToConsole): no VT mode is asked for. A
// console takes ENABLE_VIRTUAL_TERMINAL_PROCESSING only from Windows 10 on, and Wine's takes it
// without processing anything. Only a carriage return needs processed output.
CursorControls::CursorControls(int fd) {
    const HANDLE handle = handleOf(fd);
    DWORD found = 0;
    if (!consoleMode(handle, found)) {
        return;
    }
    if ((found & ENABLE_PROCESSED_OUTPUT) != 0) {
        active_ = true;
        return;
    }
    if (::SetConsoleMode(handle, found | ENABLE_PROCESSED_OUTPUT)) {
        saved_ = std::make_unique<Saved>(Saved{handle, found});
        active_ = true;
    }
}

CursorControls::~CursorControls() {
    if (saved_) {
        ::SetConsoleMode(saved_->handle, saved_->mode);
    }
}

}  // namespace quorin::platform
