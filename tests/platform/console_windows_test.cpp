// The console layer on Windows: the decoding of console events and lines, input and output
// redirected to pipes and files, and, when the test runs in a console (under Wine: started on
// a terminal), the console itself, fed with events written into its own input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.h"
#include "platform/console_windows.h"
#include "platform/interrupts.h"
#include "platform/utf16_windows.h"
#include "tests/test_util/windows_console.h"

namespace quorin::platform {
namespace {

using namespace std::chrono_literals;
using test::appendTyped;
using test::CrtFd;
using test::InputPipe;
using test::keyRecord;
using test::otherRecord;
using test::OwnedHandle;

// Only guards against a hang when input that should be there is not.
constexpr auto kHangGuard = 10s;

// typedText gives the text that one input record types. Only key-down records with a nonzero
// character count, and the character is repeated by the repeat count, so a count of 3 gives three
// and a count of 0 still gives one. The one exception is the release of Alt carrying a character,
// which is how text entered as a number pad code arrives. Records for keys without a character,
// and records that are not key events, give nothing.
TEST(TypedText, OnlyPressedKeysWithACharacterType) {
    struct Case {
        const char* name;
        INPUT_RECORD record;
        std::wstring expected;
    };
    const Case cases[] = {
        {"a pressed key", keyRecord(true, 'P', L'p'), L"p"},
        {"a key held down", keyRecord(true, 'Q', L'q', 3), L"qqq"},
        {"no repeat count", keyRecord(true, 'P', L'p', 0), L"p"},
        {"Enter", keyRecord(true, VK_RETURN, L'\r'), L"\r"},
        {"beyond ASCII", keyRecord(true, 0, L'\u00e4'), L"\u00e4"},
        {"a released key", keyRecord(false, 'P', L'p'), L""},
        {"Shift", keyRecord(true, VK_SHIFT, L'\0'), L""},
        {"an arrow", keyRecord(true, VK_LEFT, L'\0'), L""},
        {"Alt released after a number pad code", keyRecord(false, VK_MENU, L'\u00e4'), L"\u00e4"},
        {"Alt released alone", keyRecord(false, VK_MENU, L'\0'), L""},
        {"the mouse", otherRecord(MOUSE_EVENT), L""},
        {"the focus", otherRecord(FOCUS_EVENT), L""},
        {"a new window size", otherRecord(WINDOW_BUFFER_SIZE_EVENT), L""},
    };
    // The case name in the message tells which row failed, since all rows share one assertion.
    for (const Case& c : cases) {
        EXPECT_EQ(typedText(c.record), c.expected) << c.name;
    }
}

// consoleLineBytes turns one UTF-16 piece of a console line into UTF-8. A CR LF, or a lone CR when
// processed input is off, becomes a single LF. A piece without an ending passes through as it is.
// A lone high surrogate becomes the three bytes of U+FFFD. std::nullopt means the input has ended,
// which happens only when Ctrl-Z (0x1a) stands first in the line, whatever follows it.
TEST(ConsoleLineBytes, LinesArriveAsUtf8WithALineFeed) {
    struct Case {
        std::wstring line;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {L"yes\r\n", "yes\n"},
        {L"\r\n", "\n"},
        {L"no\r", "no\n"},  // without processed input
        {L"Gr\u00fc\u00dfe\r\n", "Gr\xc3\xbc\xc3\x9f" "e\n"},
        {L"\U0001F600\r\n", "\xf0\x9f\x98\x80\n"},
        {std::wstring{L'a', static_cast<wchar_t>(0xD800), L'\r', L'\n'}, "a\xef\xbf\xbd\n"},
        {L"half a line", "half a line"},  // a long line arrives in pieces
        {L"\x1a\r\n", std::nullopt},
        {L"\x1a" L"after\r\n", std::nullopt},
        {L"a\x1a\r\n", "a\x1a\n"},  // Ctrl-Z ends the input only at the start of a line
    };
    for (const Case& c : cases) {
        // The line is printed as UTF-8 so that a failure names its case.
        EXPECT_EQ(consoleLineBytes(c.line), c.expected) << utf16ToUtf8(c.line);
    }
}

// splitControls cuts output bytes into pieces. Only cursor-up (ESC [ n A) and erase-below (ESC [ J
// or ESC [ 0 J) become control pieces. Every other sequence stays text, as does an unfinished one
// or one whose count is as large as 99999, merged with the text around it. A missing count or a
// count of 0 moves up one row, and empty input gives no pieces.
TEST(SplitControls, TheBlocksControlsAreCarriedOutTheRestIsText) {
    using Kind = OutputPiece::Kind;
    const OutputPiece up2{Kind::CursorUp, "", 2};
    const OutputPiece up1{Kind::CursorUp, "", 1};
    const OutputPiece erase{Kind::EraseBelow, "", 0};
    // Text pieces carry their bytes and a count of 0, while control pieces carry a count and no
    // bytes.
    const auto text = [](std::string bytes) { return OutputPiece{Kind::Text, std::move(bytes), 0}; };
    struct Case {
        std::string bytes;
        std::vector<OutputPiece> expected;
    };
    const Case cases[] = {
        {"plain \xe2\x9c\x93\r\n", {text("plain \xe2\x9c\x93\r\n")}},
        {"\r\x1b[2A\x1b[Jstatus\r\nbar", {text("\r"), up2, erase, text("status\r\nbar")}},
        {"\x1b[A\x1b[0J", {up1, erase}},
        {"\x1b[0A", {up1}},
        {"", {}},
        // Not the view's: shown as they are.
        {"\x1b[2J", {text("\x1b[2J")}},
        {"\x1b[31mred", {text("\x1b[31mred")}},
        {"\x1b[", {text("\x1b[")}},
        {"a\x1b" "b", {text("a\x1b" "b")}},
        {"\x1b[99999A", {text("\x1b[99999A")}},
    };
    for (const Case& c : cases) {
        // PrintToString escapes the control bytes so that a failing case is readable.
        EXPECT_EQ(splitControls(c.bytes), c.expected) << testing::PrintToString(c.bytes);
    }
}

// Text with two-byte, three-byte and four-byte characters converts both ways, and the four-byte
// one becomes a surrogate pair in UTF-16. An invalid byte (0xff) or a lone low surrogate becomes
// U+FFFD, and empty text stays empty.
TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsInvalid) {
    EXPECT_EQ(utf8ToUtf16("Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80"),
              L"Gr\u00fc\u00dfe \u2713 \U0001F600");
    EXPECT_EQ(utf16ToUtf8(L"Gr\u00fc\u00dfe \u2713 \U0001F600"),
              "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93 \xf0\x9f\x98\x80");
    EXPECT_EQ(utf8ToUtf16("a\xff" "b"), L"a\uFFFDb");
    EXPECT_EQ(utf16ToUtf8(std::wstring{L'a', static_cast<wchar_t>(0xDC00)}), "a\xef\xbf\xbd");
    EXPECT_EQ(utf8ToUtf16(""), L"");
    EXPECT_EQ(utf16ToUtf8(L""), "");
}

// A file in the temporary folder, removed with the test.
class TempFile {
public:
    // The name joins the process id with a counter shared by every TempFile. This keeps files
    // within one run apart, and runs of separate processes apart too. The content is written in
    // binary, so line ends are not translated.
    explicit TempFile(const std::string& content = "") {
        // The counter is atomic so that files made on different threads still get distinct
        // numbers.
        static std::atomic<int> counter{0};
        path_ = std::filesystem::temp_directory_path() /
                (L"quorin-console-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(counter++) + L".txt");
        std::ofstream(path_, std::ios::binary) << content;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    // Removal goes through an error_code, so a file that is already gone or still open does not
    // throw from the destructor.
    ~TempFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    int open(int flags) const {
        // _O_BINARY is always added so the CRT does not turn LF into CR LF. The permission bits
        // matter only when the flags include _O_CREAT.
        return ::_wopen(path_.c_str(), flags | _O_BINARY, _S_IREAD | _S_IWRITE);
    }
    std::string content() const {
        std::ifstream in(path_, std::ios::binary);
        // Reads the whole file as raw bytes.
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::filesystem::path path_;
};

// A file is not a console: it has no width and no cursor controls. writeToConsole hands it the
// UTF-8 bytes unchanged, an empty write succeeds, and a 100000-byte write arrives whole after the
// first line.
TEST(RedirectedOutput, GetsTheUtf8BytesUnchanged) {
    const TempFile file;
    {
        // The descriptor sits in its own block so that it is closed before content() reads the
        // file back.
        const CrtFd fd(file.open(_O_WRONLY | _O_TRUNC));
        EXPECT_FALSE(isConsole(fd.get()));
        EXPECT_EQ(consoleColumns(fd.get()), std::nullopt);
        EXPECT_FALSE(CursorControls(fd.get()).active());
        EXPECT_TRUE(writeToConsole(fd.get(), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n"));
        EXPECT_TRUE(writeToConsole(fd.get(), ""));
        EXPECT_TRUE(writeToConsole(fd.get(), std::string(100000, 'x')));
    }
    EXPECT_EQ(file.content(), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n" + std::string(100000, 'x'));
}

// The pipe's read end is closed before the write, so the write has no reader. The test expects
// writeToConsole to report false here, and likewise for descriptor -1, which stands for no output
// at all.
TEST(RedirectedOutput, AClosedPipeOrNoOutputRefusesTheWrite) {
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(::CreatePipe(&readEnd, &writeEnd, nullptr, 0));
    ::CloseHandle(readEnd);
    // _open_osfhandle wraps the pipe's write handle in a CRT descriptor, and CrtFd then owns it.
    const CrtFd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY));
    keepRunningWhenOutputCloses();
    EXPECT_FALSE(writeToConsole(fd.get(), "lost"));
    EXPECT_FALSE(writeToConsole(-1, "lost"));
    EXPECT_FALSE(isConsole(-1));
}

// A pipe is not a console, so ConsoleInputMode does not take effect on it. waitForInput reports
// Nothing while the pipe is empty, both with no wait and after 30ms, and Ready once bytes are
// there. It is Ready again once the writer has closed, and the read then reports End.
TEST(RedirectedInput, APipeIsWaitedForAndReadByteByByte) {
    InputPipe pipe;
    const int fd = pipe.fd->get();
    EXPECT_FALSE(isConsole(fd));
    EXPECT_FALSE(ConsoleInputMode(fd, KeysMode::SingleKeys, true).active());
    EXPECT_EQ(waitForInput(fd, 0ms), InputWait::Nothing);
    EXPECT_EQ(waitForInput(fd, 30ms), InputWait::Nothing);

    pipe.type("a\xc3\xa4\n");
    ASSERT_EQ(waitForInput(fd, kHangGuard), InputWait::Ready);
    std::string read;
    // Four reads take the four bytes of "a", the two-byte character and the line feed, one byte
    // per call.
    for (int i = 0; i < 4; ++i) {
        const InputByte got = readInputByte(fd);
        ASSERT_EQ(got.status, InputByte::Status::Byte);
        read += got.byte;
    }
    EXPECT_EQ(read, "a\xc3\xa4\n");
    EXPECT_EQ(waitForInput(fd, 0ms), InputWait::Nothing);

    pipe.writeEnd->close();
    EXPECT_EQ(waitForInput(fd, kHangGuard), InputWait::Ready);
    EXPECT_EQ(readInputByte(fd).status, InputByte::Status::End);
}

// A file is always ready, even at its end, where the read reports End instead of waiting.
TEST(RedirectedInput, AFileIsReadyAtOnceAndEnds) {
    const TempFile file("y");
    const CrtFd fd(file.open(_O_RDONLY));
    EXPECT_EQ(waitForInput(fd.get(), 0ms), InputWait::Ready);
    const InputByte got = readInputByte(fd.get());
    EXPECT_EQ(got.status, InputByte::Status::Byte);
    EXPECT_EQ(got.byte, 'y');
    EXPECT_EQ(waitForInput(fd.get(), 0ms), InputWait::Ready);
    EXPECT_EQ(readInputByte(fd.get()).status, InputByte::Status::End);
}

// Descriptor -1 stands for no input: the wait says Closed, the read Failed, and no mode is set.
TEST(RedirectedInput, NoInputCannotBeWaitedOnOrRead) {
    EXPECT_EQ(waitForInput(-1, 0ms), InputWait::Closed);
    EXPECT_EQ(readInputByte(-1).status, InputByte::Status::Failed);
    EXPECT_FALSE(ConsoleInputMode(-1, KeysMode::Lines, true).active());
}

// The tests below need the process's own console. Each feeds the console's input with events
// and leaves it empty behind it.
class InConsole : public testing::Test {
protected:
    // The test is skipped when standard input or output is redirected. The modes found here let
    // TearDown check that every mode object restored them. Flushing drops anything typed before
    // the test.
    void SetUp() override {
        SKIP_WITHOUT_CONSOLE(isConsole(0) && isConsole(1),
                             "started with redirected input or output");
        input_ = ::GetStdHandle(STD_INPUT_HANDLE);
        output_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        ASSERT_TRUE(::GetConsoleMode(input_, &inputMode_));
        ASSERT_TRUE(::GetConsoleMode(output_, &outputMode_));
        ::FlushConsoleInputBuffer(input_);
    }
    // input_ stays null when SetUp skipped, so the checks run only for tests that had a console.
    // Flushing first leaves the input empty for the next test.
    void TearDown() override {
        if (input_ != nullptr) {
            ::FlushConsoleInputBuffer(input_);
            DWORD mode = 0;
            EXPECT_TRUE(::GetConsoleMode(input_, &mode));
            EXPECT_EQ(mode, inputMode_) << "the input's mode was not restored";
            EXPECT_TRUE(::GetConsoleMode(output_, &mode));
            EXPECT_EQ(mode, outputMode_) << "the output's mode was not restored";
        }
    }

    static void feed(const std::vector<INPUT_RECORD>& records) { test::feedConsole(records); }
    // Each character is fed as if typed, and then Enter with VK_RETURN and a CR ends the line, as
    // line input needs.
    static void feedLine(const std::wstring& text) {
        std::vector<INPUT_RECORD> records;
        for (const wchar_t c : text) {
            appendTyped(records, c);
        }
        appendTyped(records, L'\r', VK_RETURN);
        feed(records);
    }
    // Reads up to and with the next line feed, or until the input ends or fails.
    static std::string readLine() {
        // A wait that does not report Ready within kHangGuard records a failure and returns what
        // has arrived so far. End, Failed or Interrupted end the line quietly.
        std::string line;
        for (;;) {
            if (waitForInput(0, kHangGuard) != InputWait::Ready) {
                ADD_FAILURE() << "no input after \"" << line << "\"";
                return line;
            }
            const InputByte got = readInputByte(0);
            if (got.status != InputByte::Status::Byte) {
                return line;
            }
            line += got.byte;
            if (got.byte == '\n') {
                return line;
            }
        }
    }
    // Gives 0 if the mode cannot be read.
    DWORD inputMode() const {
        DWORD mode = 0;
        ::GetConsoleMode(input_, &mode);
        return mode;
    }

    // These are the standard handles from GetStdHandle. They are not owned here and are never
    // closed.
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    // These hold the modes found in SetUp, which every test must leave in place.
    DWORD inputMode_ = 0;
    DWORD outputMode_ = 0;
};

// The width is that of the visible window, not of the buffer: Left 0 and Right 119 give 120
// columns.
TEST_F(InConsole, IsATerminalWithAWidth) {
    const std::optional<std::size_t> columns = consoleColumns(1);
    ASSERT_TRUE(columns.has_value());
    EXPECT_GT(*columns, 0u);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output_, &info));
    EXPECT_EQ(*columns, static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1));
}

// ConsoleInputMode objects nest, and each restores the mode it found. SingleKeys clears line and
// echo input but keeps processed input as it was. Lines, inside it, sets both flags. Leaving the
// inner object brings back single keys, and leaving the outer one brings back the original mode.
TEST_F(InConsole, KeysModesSwitchAndRestoreTheModeFound) {
    constexpr DWORD kLineFlags = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT;
    {
        const ConsoleInputMode keys(0, KeysMode::SingleKeys, false);
        ASSERT_TRUE(keys.active());
        EXPECT_EQ(inputMode() & kLineFlags, 0u);
        // Ctrl-C must still reach the control handler.
        EXPECT_EQ(inputMode() & ENABLE_PROCESSED_INPUT, inputMode_ & ENABLE_PROCESSED_INPUT);
        {
            const ConsoleInputMode lines(0, KeysMode::Lines, true);
            ASSERT_TRUE(lines.active());
            EXPECT_EQ(inputMode() & kLineFlags, kLineFlags);
        }
        EXPECT_EQ(inputMode() & kLineFlags, 0u);
    }
    EXPECT_EQ(inputMode(), inputMode_);
}

// The controls need only processed output, switched on for as long as they are asked for.
TEST_F(InConsole, CursorControlsNeedOnlyProcessedOutput) {
    {
        // The mode equals the original plus processed output, so CursorControls changes nothing
        // else.
        const CursorControls controls(1);
        EXPECT_TRUE(controls.active());
        DWORD mode = 0;
        ASSERT_TRUE(::GetConsoleMode(output_, &mode));
        EXPECT_EQ(mode, outputMode_ | ENABLE_PROCESSED_OUTPUT);
    }
    // Processed output is switched off here to check that CursorControls switches it on and puts
    // it back off afterwards.
    ASSERT_TRUE(::SetConsoleMode(output_, outputMode_ & ~static_cast<DWORD>(ENABLE_PROCESSED_OUTPUT)));
    {
        const CursorControls controls(1);
        EXPECT_TRUE(controls.active());
        DWORD mode = 0;
        ASSERT_TRUE(::GetConsoleMode(output_, &mode));
        EXPECT_NE(mode & ENABLE_PROCESSED_OUTPUT, 0u);
    }
    DWORD mode = 0;
    ASSERT_TRUE(::GetConsoleMode(output_, &mode));
    EXPECT_EQ(mode & ENABLE_PROCESSED_OUTPUT, 0u);
    // This restores the mode found, which TearDown checks.
    ASSERT_TRUE(::SetConsoleMode(output_, outputMode_));
}

// The fed records type p, then a character without a key code, then q repeated twice, then Enter.
// The focus event, the releases and Shift type nothing. Enter arrives as LF, so the expected bytes
// are p, the character's two bytes, qq and LF.
TEST_F(InConsole, SingleKeysReadWhatIsTypedAndDropEverythingElse) {
    const ConsoleInputMode keys(0, KeysMode::SingleKeys, false);
    ASSERT_TRUE(keys.active());
    feed({otherRecord(FOCUS_EVENT), keyRecord(false, 'X', L'x'), keyRecord(true, VK_SHIFT, 0),
          keyRecord(true, 'P', L'p'), keyRecord(false, 'P', L'p'),
          keyRecord(true, 0, L'\u00e4'), keyRecord(true, 'Q', L'q', 2),
          keyRecord(true, VK_RETURN, L'\r'), keyRecord(false, VK_RETURN, L'\r')});
    const std::string typed = "p\xc3\xa4qq\n";
    std::string read;
    // Reading stops at the expected length or as soon as nothing is ready, so a missing byte shows
    // as a short string rather than a hang.
    while (read.size() < typed.size() && waitForInput(0, 0ms) == InputWait::Ready) {
        const InputByte got = readInputByte(0);
        ASSERT_EQ(got.status, InputByte::Status::Byte);
        read += got.byte;
    }
    EXPECT_EQ(read, typed);
    // The release of Enter is left, and types nothing: a read would wait for the next key.
    EXPECT_EQ(waitForInput(0, 0ms), InputWait::Nothing);
    // left starts at 1 so that an unread count would fail. A count of 0 shows that the wait above
    // took the leftover release of Enter out of the buffer.
    DWORD left = 1;
    ASSERT_TRUE(::GetNumberOfConsoleInputEvents(input_, &left));
    EXPECT_EQ(left, 0u);
}

// Every record fed types nothing, so the wait runs its full 30ms and answers Nothing rather than
// Ready.
TEST_F(InConsole, AWaitWithNothingTypedTimesOut) {
    const ConsoleInputMode keys(0, KeysMode::SingleKeys, false);
    feed({otherRecord(FOCUS_EVENT), keyRecord(false, 'P', L'p')});
    EXPECT_EQ(waitForInput(0, 30ms), InputWait::Nothing);
}

// Both lines are fed before either is read. Each arrives whole as UTF-8 ending in LF, and the
// empty line arrives as a lone LF.
TEST_F(InConsole, LinesArriveWholeAsUtf8) {
    const ConsoleInputMode lines(0, KeysMode::Lines, true);
    ASSERT_TRUE(lines.active());
    feedLine(L"Gr\u00fc\u00dfe \u2713");
    feedLine(L"");
    EXPECT_EQ(readLine(), "Gr\xc3\xbc\xc3\x9f" "e \xe2\x9c\x93\n");
    EXPECT_EQ(readLine(), "\n");
}

// A line holding only Ctrl-Z is ready, and its first read reports End.
TEST_F(InConsole, CtrlZAtTheStartOfALineEndsTheInput) {
    const ConsoleInputMode lines(0, KeysMode::Lines, true);
    feedLine(L"\x1a");
    ASSERT_EQ(waitForInput(0, kHangGuard), InputWait::Ready);
    EXPECT_EQ(readInputByte(0).status, InputByte::Status::End);
}

// Only the 'a' of the first line is read before a second line is fed. After the first mode object
// is gone, a new one finds nothing waiting: neither the rest of "ab" nor the line typed ahead
// remains. A line fed afterwards reads normally.
TEST_F(InConsole, TypeAheadIsDiscardedWhenAskedFor) {
    {
        const ConsoleInputMode lines(0, KeysMode::Lines, true);
        feedLine(L"ab");
        ASSERT_EQ(waitForInput(0, kHangGuard), InputWait::Ready);
        const InputByte first = readInputByte(0);
        ASSERT_EQ(first.status, InputByte::Status::Byte);
        EXPECT_EQ(first.byte, 'a');
        feedLine(L"typed ahead");
    }
    // Both the rest of the line already read and the line not yet read go.
    const ConsoleInputMode lines(0, KeysMode::Lines, true);
    EXPECT_EQ(waitForInput(0, 0ms), InputWait::Nothing);
    feedLine(L"now");
    EXPECT_EQ(readLine(), "now\n");
}

// The control handler ends a line being read, as a signal ends read() on Linux, whether the
// reader is already waiting for its line or about to.
TEST_F(InConsole, CtrlCEndsALineBeingRead) {
    // InterruptWatch records the interrupt, which is checked at the end. The line being read has
    // no Enter, so only the control handler can end the read.
    const InterruptWatch watch;
    const ConsoleInputMode lines(0, KeysMode::Lines, true);
    feed({keyRecord(true, 'A', L'a'), keyRecord(false, 'A', L'a')});  // no Enter
    std::promise<InputByte::Status> status;
    // The reader waits and then reads. Failed stands for a wait that did not answer Ready.
    std::thread reader([&] {
        const InputWait wait = waitForInput(0, kHangGuard);
        status.set_value(wait == InputWait::Ready ? readInputByte(0).status
                                                  : InputByte::Status::Failed);
    });
    // The handler runs on a thread of its own, as the console calls control handlers on a separate
    // thread. The join waits until it has returned.
    std::thread([] { onConsoleControl(CTRL_C_EVENT); }).join();
    std::future<InputByte::Status> result = status.get_future();
    if (result.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the read did not end";
        // Feeding Enter lets a stuck reader return, so reader.join() cannot hang.
        feed({keyRecord(true, VK_RETURN, L'\r')});  // lets the reader go, so that the test ends
    }
    reader.join();
    EXPECT_EQ(result.get(), InputByte::Status::Interrupted);
    EXPECT_TRUE(watch.interrupted());
    test::endCancelledConsoleRead();
    // The typed 'a' was echoed on the screen, so a line end moves later output onto a fresh row.
    ASSERT_TRUE(writeToConsole(1, "\r\n"));
}

// No line read begins while an interrupt is pending: it would wait for Enter.
TEST_F(InConsole, ALineReadAfterAnInterruptEndsAtOnce) {
    // The interrupt is handled before the line is typed. The first read then reports Interrupted
    // without taking any of the line. After clear(), the same line is read whole.
    InterruptWatch watch;
    const ConsoleInputMode lines(0, KeysMode::Lines, true);
    std::thread([] { onConsoleControl(CTRL_C_EVENT); }).join();
    feedLine(L"typed");
    ASSERT_EQ(waitForInput(0, kHangGuard), InputWait::Ready);
    EXPECT_EQ(readInputByte(0).status, InputByte::Status::Interrupted);
    watch.clear();
    EXPECT_EQ(readLine(), "typed\n");
}

// The row `row` of the screen, without the blanks that fill it up.
std::wstring screenRow(HANDLE output, SHORT row) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ::GetConsoleScreenBufferInfo(output, &info);
    std::wstring text(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(output, text.data(), static_cast<DWORD>(text.size()),
                                  COORD{0, row}, &got);
    // Only the characters actually read are kept.
    text.resize(got);
    return text.substr(0, text.find_last_not_of(L' ') + 1);
}

// Three lines are written after a line end, so two rows above the cursor hold text. CR, up 2 and
// erase-below then go back to the "first" row and clear it and everything beneath. "again ✓" and
// "below" replace "first" and "second", and the "third" row is left empty. The cursor ends after
// "below", at column 5 of row last - 1.
TEST_F(InConsole, TheControlsRedrawLinesInPlace) {
    const CursorControls controls(1);
    ASSERT_TRUE(writeToConsole(1, "\r\nfirst\r\nsecond\r\nthird"));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output_, &info));
    const SHORT last = info.dwCursorPosition.Y;
    // At least two rows above the cursor must exist, or last - 2 would be no row.
    ASSERT_GE(last, 2);
    ASSERT_TRUE(writeToConsole(1, "\r\x1b[2A\x1b[J" "again \xe2\x9c\x93\r\nbelow"));
    EXPECT_EQ(screenRow(output_, static_cast<SHORT>(last - 2)), L"again \u2713");
    EXPECT_EQ(screenRow(output_, static_cast<SHORT>(last - 1)), L"below");
    EXPECT_EQ(screenRow(output_, last), L"");
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output_, &info));
    EXPECT_EQ(info.dwCursorPosition.Y, last - 1);
    EXPECT_EQ(info.dwCursorPosition.X, 5);
    // The line is ended so that later output starts on a fresh row.
    ASSERT_TRUE(writeToConsole(1, "\r\n"));
}

// The UTF-8 text has 11 bytes but 7 characters. Reading 7 cells from where the cursor stood gives
// the text back only if each character filled one cell.
TEST_F(InConsole, TextIsWrittenAsCharactersNotAsItsBytes) {
    CONSOLE_SCREEN_BUFFER_INFO before{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(output_, &before));
    const std::wstring text = L"Gr\u00fc\u00dfe \u2713";
    ASSERT_TRUE(writeToConsole(1, utf16ToUtf8(text)));
    std::wstring shown(text.size(), L'\0');
    DWORD got = 0;
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(output_, shown.data(),
                                              static_cast<DWORD>(shown.size()),
                                              before.dwCursorPosition, &got));
    shown.resize(got);
    EXPECT_EQ(shown, text);
    ASSERT_TRUE(writeToConsole(1, "\r\n"));
}

}  // namespace
}  // namespace quorin::platform
