#pragma once

// Windows only: what tests of the console layer feed it with. Console input events made by hand,
// and a pipe that stands for redirected standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Tests that need the process's own console skip without one, but not in the runs that CTest
// starts in a terminal (QUORIN_TEST_IN_CONSOLE=1): there a missing console is a failure, so that
// those tests cannot pass by never running.
#define SKIP_WITHOUT_CONSOLE(present, what)                                       \
    do {                                                                          \
        if (!(present)) {                                                         \
            if (::quorin::test::consoleRequired()) {                              \
                FAIL() << "no console in a run started in a terminal: " << what;  \
            }                                                                     \
            GTEST_SKIP() << "no console: " << what;                               \
        }                                                                         \
    } while (false)

namespace quorin::test {

inline bool consoleRequired() {
    const char* value = std::getenv("QUORIN_TEST_IN_CONSOLE");
    return value != nullptr && std::string(value) == "1";
}

inline INPUT_RECORD keyRecord(bool down, WORD virtualKey, wchar_t character, WORD repeat = 1) {
    INPUT_RECORD record{};
    record.EventType = KEY_EVENT;
    record.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
    record.Event.KeyEvent.wRepeatCount = repeat;
    record.Event.KeyEvent.wVirtualKeyCode = virtualKey;
    record.Event.KeyEvent.uChar.UnicodeChar = character;
    return record;
}

// An event that is no key: MOUSE_EVENT, FOCUS_EVENT, WINDOW_BUFFER_SIZE_EVENT...
inline INPUT_RECORD otherRecord(WORD type) {
    INPUT_RECORD record{};
    record.EventType = type;
    return record;
}

// A key pressed and released, as a keyboard types it.
inline void appendTyped(std::vector<INPUT_RECORD>& records, wchar_t character,
                        WORD virtualKey = 0) {
    records.push_back(keyRecord(true, virtualKey, character));
    records.push_back(keyRecord(false, virtualKey, character));
}

// Writes `records` into the process's console input, as if typed.
inline void feedConsole(const std::vector<INPUT_RECORD>& records) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteConsoleInputW(::GetStdHandle(STD_INPUT_HANDLE), records.data(),
                                     static_cast<DWORD>(records.size()), &written));
    ASSERT_EQ(written, records.size());
}

// After a line read of the console was cancelled: Wine's console keeps the read waiting for its
// line and would take the next keys typed into it. An Enter ends it there, and with the rest of
// the input goes on Windows, which ends the read itself.
inline void endCancelledConsoleRead() {
    feedConsole({keyRecord(true, VK_RETURN, L'\r'), keyRecord(false, VK_RETURN, L'\r')});
    ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE));
}

// A C run-time descriptor, closed with the test.
class CrtFd {
public:
    explicit CrtFd(int fd) : fd_(fd) {
        if (fd_ < 0) {
            throw std::runtime_error("no descriptor");
        }
    }
    CrtFd(const CrtFd&) = delete;
    CrtFd& operator=(const CrtFd&) = delete;
    ~CrtFd() { ::_close(fd_); }
    int get() const { return fd_; }

private:
    int fd_;
};

class OwnedHandle {
public:
    explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    ~OwnedHandle() { close(); }
    HANDLE get() const { return handle_; }
    void close() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

private:
    HANDLE handle_;
};

// An anonymous pipe: its reading end as a descriptor, as the standard input is when redirected
// from a pipe; its writing end as a handle, for the test.
struct InputPipe {
    InputPipe() {
        HANDLE readHandle = nullptr;
        HANDLE writeHandle = nullptr;
        if (!::CreatePipe(&readHandle, &writeHandle, nullptr, 0)) {
            throw std::runtime_error("CreatePipe failed");
        }
        writeEnd.emplace(writeHandle);
        fd.emplace(
            ::_open_osfhandle(reinterpret_cast<intptr_t>(readHandle), _O_RDONLY | _O_BINARY));
    }
    void type(const std::string& bytes) {
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(writeEnd->get(), bytes.data(), static_cast<DWORD>(bytes.size()),
                                &written, nullptr));
        ASSERT_EQ(written, bytes.size());
    }
    std::optional<OwnedHandle> writeEnd;
    std::optional<CrtFd> fd;
};

}  // namespace quorin::test
