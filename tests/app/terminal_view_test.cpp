/*
 * Tests the terminal view in two settings: plain output to a pipe or file, where lines carry no
 * control characters and progress lines are printed sparingly, and a pseudo-terminal, where one
 * block is redrawn in place. Pipe and Pty carry bytes between the view and the test, and Screen
 * replays what the pty master received into rows so whole screens can be compared. Questions and
 * the proxy dialog read typed input that is written into a pipe and closed before the view reads
 * it; both ends are then drained and checked. The last test checks single-key reads on a pty and
 * on a closed pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/terminal_keys.h"
#include "app/terminal_view.h"
#include "platform/file_descriptor.h"
#include "support/deployment_values.h"
#include "support/settings_file.h"
#include "support/text_encoding.h"
#include "tests/test_util/env_override.h"
#include "tests/test_util/own_folder_test.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using platform::FileDescriptor;
using platform::writeAll;
using namespace std::chrono_literals;

// Only guards against a hang when the view writes or reads less than expected.
constexpr int kHangGuardMs = 10000;

// Both ends are owned FileDescriptors: the test or the view writes into `write`, and the test
// reads everything back from `read`.
struct Pipe {
    Pipe() {
        int fds[2];
        // Failure throws, so no test goes on with ends that were never opened.
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        read = FileDescriptor(fds[0]);
        write = FileDescriptor(fds[1]);
    }
    // Everything written, once the writing end is closed.
    std::string drain() {
        // Closing the writing end first is what lets read return 0 once the buffer is empty; with
        // it still open, the loop would block forever after the last byte.
        write.close();
        std::string all;
        char buffer[4096];
        ssize_t got = 0;
        // Stops at end of file (0) or on an error (-1); either way the text gathered so far is
        // returned.
        while ((got = ::read(read.get(), buffer, sizeof buffer)) > 0) {
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }
    FileDescriptor read;
    FileDescriptor write;
};

// Splits on line feeds. A trailing line feed adds no empty last element, so "a\nb\n" gives {"a",
// "b"}, and an empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Flags bytes below 0x20 other than line feed, and DEL (0x7f). UTF-8 bytes of characters such as
// "ö" are 0x80 or above, so "Größe" passes.
bool hasControlCharacterBesidesLineFeed(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\n') || u == 0x7f;
    });
}

// A pseudo-terminal of `columns` columns. The slave side stands for the program's terminal; the
// master side is the user: what it reads is the screen's input, what it writes is typed.
// Output processing is off, so that the master reads the view's bytes unchanged.
struct Pty {
    // The window is 24 rows by `columns`, so the view finds that width when it asks the terminal.
    explicit Pty(unsigned short columns) {
        int masterFd = -1;
        int slaveFd = -1;
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (::openpty(&masterFd, &slaveFd, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
        master = FileDescriptor(masterFd);
        slave = FileDescriptor(slaveFd);
        termios mode{};
        ::tcgetattr(slave.get(), &mode);
        // Without OPOST cleared, the line discipline would turn each "\n" into "\r\n", changing
        // the bytes the tests compare and the carriage returns Screen sees.
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(slave.get(), TCSANOW, &mode);
    }

    // Reads the master until `needle` has arrived; returns all that was read.
    std::string readUntil(const std::string& needle) {
        std::string all;
        while (all.find(needle) == std::string::npos) {
            pollfd entry{master.get(), POLLIN, 0};
            // On the timeout, a non-fatal failure is recorded and the partial text is returned, so
            // later expectations can still show what did arrive.
            if (::poll(&entry, 1, kHangGuardMs) != 1) {
                ADD_FAILURE() << "no \"" << needle << "\" in \"" << all << "\"";
                break;
            }
            char buffer[4096];
            const ssize_t got = ::read(master.get(), buffer, sizeof buffer);
            // A read of 0 or an error ends the loop without adding a failure.
            if (got <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }

    // What the view has written so far: a marker is written after it and read up to.
    std::string screenBytes() {
        // The marker goes through the same slave after the view's output, so the master receives
        // it after every byte the view wrote; with OPOST off it arrives unchanged.
        const std::string marker = "<end-of-output>";
        writeAll(slave.get(), marker);
        std::string all = readUntil(marker);
        // If the marker never came, find gives npos and substr returns all that was read.
        return all.substr(0, all.find(marker));
    }

    // Bytes written to the master reach the slave as input, where its line discipline applies echo
    // and canonical mode to them as to typed keys.
    void type(const std::string& keys) { writeAll(master.get(), keys); }

    // The slave's local flags: ICANON and ECHO show whether line input or single keys are in
    // force.
    tcflag_t localFlags() const {
        termios mode{};
        ::tcgetattr(slave.get(), &mode);
        return mode.c_lflag;
    }

    FileDescriptor master;
    FileDescriptor slave;
};

// Plays output onto a grid of rows the way a terminal does, for the few controls the view may
// use: carriage return, line feed, cursor up (ESC [ n A) and erase below (ESC [ J). Anything
// else that is not printable is counted as a stray.
class Screen {
public:
    // The bytes are decoded to wide characters first, so each character takes one cell here, a
    // wide one such as U+4E2D included.
    void play(const std::string& bytes) {
        const std::wstring text = utf8ToWide(bytes);
        for (std::size_t i = 0; i < text.size(); ++i) {
            const wchar_t c = text[i];
            if (c == L'\r') {
                column_ = 0;
            } else if (c == L'\n') {
                moveTo(row_ + 1);
            } else if (c == L'\x1b') {
                // control returns the index of the sequence's last character, and the loop's ++i
                // steps past it.
                i = control(text, i);
            } else if (c < 0x20 || c == 0x7f) {
                ++strays_;
            } else {
                put(c);
            }
        }
    }

    const std::vector<std::wstring>& rows() const { return rows_; }
    std::size_t row() const { return row_; }
    std::size_t column() const { return column_; }
    int strays() const { return strays_; }

private:
    std::size_t control(const std::wstring& text, std::size_t at) {
        std::size_t i = at + 1;
        // An ESC not followed by '[' counts as a stray and only the ESC is consumed; the
        // characters after it are played as text.
        if (i >= text.size() || text[i] != L'[') {
            ++strays_;
            return at;
        }
        std::size_t count = 0;
        bool digits = false;
        // Decimal digits accumulate: "ESC[12A" gives 12.
        for (++i; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            count = count * 10 + static_cast<std::size_t>(text[i] - L'0');
            digits = true;
        }
        if (i < text.size() && text[i] == L'A') {
            // Moves up by the count, or by 1 without digits, clamped at row 0: "ESC[5A" on row 2
            // ends on row 0 rather than wrapping the unsigned row.
            row_ -= std::min(row_, digits ? count : 1);
        } else if (i < text.size() && text[i] == L'J' && !digits) {
            // Erase below only takes no parameter: the current row is cut at the cursor column (a
            // shorter row stays whole) and every row below is dropped; the cursor stays. "ESC[2J"
            // has digits and is a stray.
            rows_[row_].resize(std::min(column_, rows_[row_].size()));
            rows_.resize(row_ + 1);
        } else {
            ++strays_;
        }
        // For an unsupported final character, i points at it, so it is consumed; if the text ended
        // inside the sequence, i equals the size and playing stops.
        return i;
    }

    // Grows the rows so that row_ always indexes an existing row, which put relies on. The column
    // is kept, so a line feed alone does not return to column 0.
    void moveTo(std::size_t row) {
        row_ = row;
        if (rows_.size() <= row_) {
            rows_.resize(row_ + 1);
        }
    }

    // A cursor past the end of the row pads with spaces: column 5 on "ab" gives "ab   c". Nothing
    // wraps at the pty width, so a row longer than it shows an uncut line.
    void put(wchar_t c) {
        std::wstring& line = rows_[row_];
        if (line.size() <= column_) {
            line.resize(column_, L' ');
            line.push_back(c);
        } else {
            line[column_] = c;
        }
        ++column_;
    }

    // Starts with one empty row, so row 0 exists before anything is played.
    std::vector<std::wstring> rows_{L""};
    std::size_t row_ = 0;
    std::size_t column_ = 0;
    int strays_ = 0;
};

// Default options, used where the view writes to a pipe or a file.
TerminalViewOptions plain() {
    return {};
}
// The first field set and the second taken from `interactive`, with the third left empty.
TerminalViewOptions onTerminal(bool interactive) {
    return {true, interactive, std::nullopt};
}

// A view at work: the texts the dialog logic sets while it downloads, then settled as the front
// end settles the view after each message.
void showDownloading(TerminalView& view, int percent, const std::wstring& size,
                     const std::wstring& remaining) {
    // Sets status, bar and both texts, then settles once, in the order the test's comment gives
    // for the front end.
    view.setStatusText(L"Downloading...");
    view.setBarPosition(percent);
    view.setLeftText(size);
    view.setRightText(remaining);
    view.settle();
}

TEST(TerminalViewPlain, WritesPlainLinesWithoutControlCharacters) {
    Pipe output;
    {
        // No input descriptor (-1); the view writes only to the pipe.
        TerminalView view(-1, output.write.get(), plain());
        view.setTitle(L"Zelto Setup");
        view.setExitText(L"Exit");
        view.setActionText(L"Pause");
        // Expected output shows each control replaced by a space: "\r" and ESC give "Initializing
        // [2J...".
        view.setStatusText(L"Initializing\r\x1b[2J...");
        // The bar has 20 cells, one per 5%: 10% fills 2 of them.
        showDownloading(view, 10, L"Size: 0.30 MB of 3.00 MB", L"");
        // The error state draws the filled cells with '!' instead of '#'.
        view.setBarState(BarState::Error);
        view.setLeftText(L"Error");
        // The ESC, BEL and tab each become a space: "evil ]0;title .cab x".
        view.setRightText(L"evil\x1b]0;title\x07.cab\tx");
        view.settle();
        view.setStatusText(L"Größe\nnext");
        // An empty status prints no line at all.
        view.setStatusText(L"");
    }
    const std::string text = output.drain();
    EXPECT_FALSE(hasControlCharacterBesidesLineFeed(text)) << text;

    // A line for each status but the cleared one, the line feed inside a status kept; a
    // progress line for each settled change: the first tenth with its size, the error with the
    // file name.
    EXPECT_EQ(linesOf(text), (std::vector<std::string>{
                                 "Zelto Setup",
                                 "Initializing  [2J...",
                                 "Downloading...",
                                 "[##                  ]  10%  Size: 0.30 MB of 3.00 MB",
                                 "[!!                  ]  10%  Error    evil ]0;title .cab x",
                                 "Größe",
                                 "next",
                             }));
}

// From a set-up at 33%, a line follows only when the bar enters a new tenth, drops to 0 (with the
// status printed again), or a text changes kind (size to error, time to file name, a new size
// unit). Growing sizes, ticking time, a move inside the tenth, a new bar state, cleared texts and
// a hidden bar print nothing.
TEST(TerminalViewPlain, PrintsAProgressLineOnlyForAMeaningfulChange) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        void (*change)(TerminalView&);
        Lines printed;
    };
    const Case cases[] = {
        {"the size grows", [](TerminalView& v) { v.setLeftText(L"Size: 1.75 MB of 3.00 MB"); }, {}},
        {"a second passes", [](TerminalView& v) { v.setRightText(L"00:01:01"); }, {}},
        {"the bar moves within its tenth", [](TerminalView& v) { v.setBarPosition(39); }, {}},
        {"the bar state changes", [](TerminalView& v) { v.setBarState(BarState::Paused); }, {}},
        {"the texts are cleared",
         [](TerminalView& v) {
             v.setLeftText(L"");
             v.setRightText(L"");
         },
         {}},
        {"the bar enters a new tenth", [](TerminalView& v) { v.setBarPosition(40); },
         {"[########            ]  40%  Size: 1.50 MB of 3.00 MB    00:01:02"}},
        {"the bar goes back to 0: a new step under the status printed again",
         [](TerminalView& v) { v.setBarPosition(0); },
         {"Downloading...", "[                    ]   0%  Size: 1.50 MB of 3.00 MB    00:01:02"}},
        {"an error replaces the size", [](TerminalView& v) { v.setLeftText(L"Error"); },
         {"[######              ]  33%  Error    00:01:02"}},
        {"a file name replaces the time", [](TerminalView& v) { v.setRightText(L"setup.cab"); },
         {"[######              ]  33%  Size: 1.50 MB of 3.00 MB    setup.cab"}},
        {"the size unit changes",
         [](TerminalView& v) { v.setLeftText(L"Size: 999 KB of 3.00 MB"); },
         {"[######              ]  33%  Size: 999 KB of 3.00 MB    00:01:02"}},
        {"a new tenth while the bar is hidden",
         [](TerminalView& v) {
             v.showProgressControls(false);
             // Crossing from 33% to 80% prints nothing while the progress controls are hidden.
             v.setBarPosition(80);
         },
         {}},
    };
    for (const Case& c : cases) {
        Pipe output;
        {
            TerminalView view(-1, output.write.get(), plain());
            showDownloading(view, 33, L"Size: 1.50 MB of 3.00 MB", L"00:01:02");
            // What the set-up printed is in the pipe; count it from the same drain.
            writeAll(output.write.get(), "--\n");
            c.change(view);
            view.settle();
        }
        const Lines lines = linesOf(output.drain());
        const auto mark = std::find(lines.begin(), lines.end(), "--");
        ASSERT_NE(mark, lines.end()) << c.name;
        // A change that prints nothing gives an empty list after the mark.
        EXPECT_EQ(Lines(mark + 1, lines.end()), c.printed) << c.name;
    }
}

// The steps of a real delivery, each settled as after its message: the bar serves the download,
// each file's check and each archive's extraction in turn.
TEST(TerminalViewPlain, ProgressNeverGoesBackUnderOneStatusLine) {
    Pipe output;
    {
        TerminalView view(-1, output.write.get(), plain());
        // Each change is followed by a settle, as after each message in the front end.
        const auto step = [&view](auto&& change) {
            change();
            view.settle();
        };
        step([&] { view.setStatusText(L"Downloading"); });
        step([&] {
            view.setLeftText(L"Size: 31.36 KB of 31.86 KB");
            view.setBarPosition(98);
        });
        step([&] {  // a file's check: the bar still shows the download until the check reports
            view.setRightText(L"a.zip");
            view.setLeftText(L"");
            view.setStatusText(L"Checking download...");
        });
        // With the left text empty, the line keeps two spaces before the four that precede the
        // right text: "100%    a.zip".
        step([&] { view.setBarPosition(100); });
        step([&] {  // the next file's download, under the same status
            view.setLeftText(L"Size: 31.37 KB of 31.86 KB");
            view.setBarPosition(98);
        });
        step([&] {
            view.showProgressControls(false);
            view.setStatusText(L"Download complete.");
            view.setRightText(L"");
            view.setLeftText(L"");
            // Hidden controls with a full bar and cleared texts print no progress line; only the
            // new status is printed.
            view.setBarPosition(100);
        });
        step([&] { view.setStatusText(L"Extracting installer."); });
        step([&] { view.showProgressControls(true); });
        step([&] {  // the first archive's first report replaces the full bar of the download
            view.setLeftText(L"Size: 24 B of 149 B");
            view.setBarPosition(16);
        });
        step([&] {
            view.setLeftText(L"Size: 149 B of 149 B");
            view.setBarPosition(100);
        });
        step([&] {  // the second archive
            view.setLeftText(L"Size: 292.96 KB of 292.97 KB");
            view.setBarPosition(99);
        });
    }
    // Whenever the bar would fall below its last printed value, the status is printed again first:
    // 100% then 98% brings a second "Checking download...", and 100% then 99% a second "Extracting
    // installer.".
    EXPECT_EQ(linesOf(output.drain()),
              (std::vector<std::string>{
                  "Downloading",
                  "[################### ]  98%  Size: 31.36 KB of 31.86 KB",
                  "Checking download...",
                  "[####################] 100%    a.zip",
                  "Checking download...",
                  "[################### ]  98%  Size: 31.37 KB of 31.86 KB    a.zip",
                  "Download complete.",
                  "Extracting installer.",
                  "[###                 ]  16%  Size: 24 B of 149 B",
                  "[####################] 100%  Size: 149 B of 149 B",
                  "Extracting installer.",
                  "[################### ]  99%  Size: 292.96 KB of 292.97 KB",
              }));
}

// 1025 settles, each with a new remaining time, must leave only about a dozen lines.
TEST(TerminalViewPlain, ALongDownloadLeavesAShortLog) {
    test::TempDir folder;
    const std::filesystem::path logPath = folder / "download.log";
    {
        // The view writes to a regular file with plain options.
        FileDescriptor log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(log.valid());
        TerminalView view(-1, log.get(), plain());
        // 1 GiB in 1 MiB steps, a new remaining time with each.
        constexpr int kSteps = 1024;
        for (int step = 0; step <= kSteps; ++step) {
            // Integer division: step 102 gives 9%, step 103 gives 10%, so each tenth is entered
            // once, and step 1024 gives 100%.
            showDownloading(view, step * 100 / kSteps,
                            L"Size: " + std::to_wstring(step) + L" MB of 1024 MB",
                            L"00:00:" + std::to_wstring((kSteps - step) % 60));
        }
    }
    const std::vector<std::string> lines = linesOf(test::readFile(logPath));
    // The status, the first size and time, and one line for each tenth.
    EXPECT_LE(lines.size(), 14u);
    for (int tenth = 1; tenth <= 10; ++tenth) {
        // The leading space keeps " 10%" from matching inside "100%".
        const std::string percent = " " + std::to_string(tenth * 10) + "%";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(percent) != std::string::npos;
        })) << percent;
    }
}

// One block on screen after eleven redraws shows the view moves up and erases below rather than
// appending new rows.
TEST(TerminalViewOnTerminal, RedrawsTheBlockInPlace) {
    Pty pty(80);
    Screen screen;
    {
        TerminalView view(pty.slave.get(), pty.slave.get(), {true, true, true});
        view.setTitle(L"Zelto Setup");
        view.setExitText(L"Exit");
        view.setActionText(L"Pause");
        for (int percent = 0; percent <= 50; percent += 5) {
            showDownloading(view, percent, L"Size: " + std::to_wstring(percent) + L" MB of 100 MB",
                            L"00:01:" + std::to_wstring(10 + percent));
        }
        // No settle follows, yet the expected row shows this text with its controls turned into
        // spaces.
        view.setRightText(L"evil\x1b]0;title\x07.cab");
        screen.play(pty.screenBytes());
        EXPECT_EQ(screen.rows(),
                  (std::vector<std::wstring>{
                      L"Zelto Setup", L"Downloading...",
                      L"[##########          ]  50%  Size: 50 MB of 100 MB    evil ]0;title .cab",
                      L"p: Pause  q: Exit"}));

        // A question goes above the block, which comes back below it.
        view.setBarState(BarState::Paused);
        view.setActionText(L"Resume");
        // No one types: the options' third field gives the answer, shown after the prompt as
        // "yes". The paused bar is drawn with '='.
        EXPECT_TRUE(view.askYesNo(L"Start now?", L"Setup"));
        screen.play(pty.screenBytes());
        EXPECT_EQ(screen.rows(),
                  (std::vector<std::wstring>{
                      L"Zelto Setup", L"Setup: Start now? [Y/n] yes", L"Downloading...",
                      L"[==========          ]  50%  Size: 50 MB of 100 MB    evil ]0;title .cab",
                      L"p: Resume  q: Exit"}));

        // A shorter block leaves nothing of the longer one behind.
        view.showActionButton(false);
        view.showProgressControls(false);
        view.setStatusText(L"Download complete");
        screen.play(pty.screenBytes());
        EXPECT_EQ(screen.rows(),
                  (std::vector<std::wstring>{L"Zelto Setup", L"Setup: Start now? [Y/n] yes",
                                             L"Download complete", L"q: Exit"}));
    }
    // Gone: the block stays and the cursor waits on a fresh line below it.
    screen.play(pty.screenBytes());
    EXPECT_EQ(screen.rows().size(), 5u);
    EXPECT_EQ(screen.row(), 4u);
    EXPECT_EQ(screen.column(), 0u);
    EXPECT_EQ(screen.strays(), 0);
}

// 30 columns with one kept free. Wide characters take two columns each: 14 of them fill 28, a 15th
// would need 30.
TEST(TerminalViewOnTerminal, CutsLinesToTheTerminalWidth) {
    struct Case {
        const char* name;
        std::wstring status;
        std::size_t characters;  // that fit in 29 of the 30 columns
    };
    const Case cases[] = {
        {"narrow characters", std::wstring(60, L'a'), 29},
        {"wide characters", std::wstring(40, L'\u4e2d'), 14},
        {"short", L"Downloading...", 14},
    };
    for (const Case& c : cases) {
        Pty pty(30);
        Screen screen;
        {
            TerminalView view(pty.slave.get(), pty.slave.get(), onTerminal(false));
            showDownloading(view, 50, L"Size: 1.50 MB of 3.00 MB", L"00:01:02");
            view.setStatusText(c.status);
        }
        screen.play(pty.screenBytes());
        ASSERT_GE(screen.rows().size(), 2u) << c.name;
        EXPECT_EQ(screen.rows()[0].size(), c.characters) << c.name;
        // The progress line "[##########          ]  50%  " is already 29 columns, so both texts
        // are cut away entirely.
        EXPECT_EQ(screen.rows()[1], L"[##########          ]  50%  ") << c.name;
    }
}

// Asks on the pseudo-terminal, as the front end does while it reads single keys.
TEST(TerminalViewOnTerminal, AsksALineWithEchoAndRestoresSingleKeys) {
    // Ctrl-D ("\x04") at the start of a canonical line is end of input, answered as no; an empty
    // line takes the default, yes.
    struct Case {
        const char* name;
        std::string typed;
        bool yes;
    };
    const Case cases[] = {
        {"y", "y\n", true},
        {"YES", "YES\n", true},
        {"blanks around", "  yes \n", true},
        {"n", "n\n", false},
        {"Enter: the default, Yes", "\n", true},
        {"other word", "yeah\n", false},
        {"end of input", "\x04", false},
    };
    for (const Case& c : cases) {
        Pty pty(80);
        const tcflag_t before = pty.localFlags();
        {
            const SingleKeyMode keys(pty.slave.get());
            ASSERT_TRUE(keys.active());
            const tcflag_t singleKeys = pty.localFlags();
            // Keys pressed before the question must not answer it.
            pty.type("n\n");
            pollfd pending{pty.slave.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&pending, 1, kHangGuardMs), 1) << c.name;

            TerminalView view(pty.slave.get(), pty.slave.get(), onTerminal(true));
            // askYesNo blocks while it reads, so it runs on another thread and the test types as
            // the user.
            auto answer = std::async(std::launch::async,
                                     [&view] { return view.askYesNo(L"Start now?", L"Setup"); });
            // Waiting for the prompt makes sure the view is already in line mode before the answer
            // is typed.
            pty.readUntil("Setup: Start now? [Y/n] ");
            EXPECT_TRUE((pty.localFlags() & ICANON) && (pty.localFlags() & ECHO)) << c.name;
            pty.type(c.typed);
            EXPECT_EQ(answer.get(), c.yes) << c.name;
            // After the answer, the flags are exactly those of single-key mode again; after
            // SingleKeyMode ends, those from before it.
            EXPECT_EQ(pty.localFlags(), singleKeys) << c.name;
            // Skips "\n" and "\x04", which leave nothing to find in the echo.
            if (c.typed.size() > 1) {
                // The terminal echoed it.
                EXPECT_NE(pty.screenBytes().find(c.typed.substr(0, c.typed.size() - 1)),
                          std::string::npos)
                    << c.name;
            }
        }
        EXPECT_EQ(pty.localFlags(), before) << c.name;
    }
}

TEST(TerminalViewQuestion, FixedAnswersAndNoOneToAskReadNothing) {
    const TerminalViewOptions asked{false, true, std::nullopt};
    const TerminalViewOptions noOneToAsk{false, false, std::nullopt};
    struct Case {
        const char* name;
        TerminalViewOptions options;
        std::string input;
        bool yes;
        // The prompt line ends with this shown answer and a line feed.
        std::string shownAnswer;  // after the question, on its line
        // What the view left unread: only one line is taken, and nothing at all with a fixed
        // answer or no one to ask.
        std::string leftOver;
    };
    const Case cases[] = {
        {"--yes", {false, true, true}, "n\n", true, "yes", "n\n"},
        {"--yes, no one to ask", {false, false, true}, "n\n", true, "yes", "n\n"},
        {"--no", {false, true, false}, "y\n", false, "no", "y\n"},
        {"no one to ask", noOneToAsk, "y\n", false, "no", "y\n"},
        {"asked, one line only", asked, "Yes\nmore\n", true, "Yes", "more\n"},
        {"asked, other answer", asked, "maybe\n", false, "maybe", ""},
        {"asked, empty line", asked, "\nmore\n", true, "", "more\n"},
        {"asked, end of input", asked, "", false, "", ""},
    };
    for (const Case& c : cases) {
        Pipe input;
        Pipe output;
        // The input is complete and closed before the view reads, so an empty input is end of
        // input.
        writeAll(input.write.get(), c.input);
        input.write.close();
        {
            TerminalView view(input.read.get(), output.write.get(), c.options);
            EXPECT_EQ(view.askYesNo(L"Start now?", L"Setup"), c.yes) << c.name;
        }
        EXPECT_EQ(output.drain(), "Setup: Start now? [Y/n] " + c.shownAnswer + "\n") << c.name;
        EXPECT_EQ(input.drain(), c.leftOver) << c.name;
    }
}

// A handler that does not restart reads, as the front end installs for Ctrl-C; put back after.
class InterruptingSignal {
public:
    // The handler does nothing and sa_flags stays zero, without SA_RESTART, so a read blocked in
    // the thread that gets SIGUSR1 fails with EINTR instead of resuming. The previous action is
    // saved for the destructor.
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &saved_);
    }
    // Not copyable, so the saved action is put back once.
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &saved_, nullptr); }

private:
    struct sigaction saved_ {};
};

TEST(TerminalViewQuestion, AnInterruptedQuestionIsNo) {
    const InterruptingSignal signal;
    Pipe input;  // nothing is ever typed
    Pipe output;
    TerminalView view(input.read.get(), output.write.get(), {false, true, std::nullopt});
    std::atomic<bool> done{false};
    // Starts true, so a false result can only come from askYesNo.
    bool yes = true;
    std::thread asker([&] {
        yes = view.askYesNo(L"Start now?", L"Setup");
        done = true;
    });
    // Again and again: the signal may come before the read has begun.
    for (int i = 0; i < kHangGuardMs && !done; ++i) {
        ::pthread_kill(asker.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(1ms);
    }
    // Read before the write end is closed, so it tells a return caused by a signal from one caused
    // by end of input.
    const bool endedBySignal = done;
    input.write.close();  // ends a read that a signal could not end
    asker.join();
    EXPECT_TRUE(endedBySignal);
    EXPECT_FALSE(yes);
}

// The proxy dialog in a working directory of its own, where "cloud.ini" lives.
class TerminalProxyDialogTest : public test::OwnFolderTest {
protected:
    // Clears the overridden help address, so later tests do not see it, before the base tear-down.
    void TearDown() override {
        overrideDeploymentValue(DeploymentField::ProxyHelpAddress, std::nullopt);
        OwnFolderTest::TearDown();
    }

    struct Run {
        bool ok;
        std::string output;
    };
    // The typed input is complete and closed before the dialog reads; the view is destroyed before
    // the output is drained, so all its output is in the pipe.
    static Run run(TerminalViewOptions options, const std::string& typed) {
        Pipe input;
        Pipe output;
        writeAll(input.write.get(), typed);
        input.write.close();
        bool ok = false;
        {
            TerminalView view(input.read.get(), output.write.get(), options);
            // These three lines appear in the explanation, each after "- ".
            ok = view.runProxyDialog({L"the server refused the connection or could not be reached",
                                      L"Server: https://127.0.0.1:1", L"Proxy: none entered here"});
        }
        return {ok, output.drain()};
    }
};

// With no one to ask, the dialog prints its explanation, ignores both the typed answers and the
// fixed answer, returns false and creates no settings file. The help address follows only when it
// is not empty.
TEST_F(TerminalProxyDialogTest, WithoutSomeoneToAskExplainsAndCancels) {
    const std::string explanation =
        "Unable to connect to the Zelto Cloud\n"
        "The installer of the Zelto Software was unable to communicate with the server\n"
        "- the server refused the connection or could not be reached\n"
        "- Server: https://127.0.0.1:1\n- Proxy: none entered here\n"
        "- You need to specify proxy settings\n"
        "A proxy is represented as: http://proxy.example.com:8888/ \n"
        "To learn more about proxy settings, please contact your network administrator, or find "
        "additional information at:\n";
    struct Case {
        const char* name;
        std::string address;
        std::string printed;
    };
    const Case cases[] = {
        {"stamped", "https://zelto.example.net/proxy",
         explanation + "https://zelto.example.net/proxy\n"},
        {"unstamped", "", explanation},
    };
    for (const Case& c : cases) {
        overrideDeploymentValue(DeploymentField::ProxyHelpAddress, c.address);
        const Run result = run({false, false, true}, "y\nhost:1\n");
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.output, c.printed) << c.name;
        EXPECT_FALSE(std::filesystem::exists(kProxySettingsFile)) << c.name;
    }
}

// Unlike askYesNo, an empty first answer cancels. Saved files use "key = value"; a typed proxy is
// trimmed (" new:1 " gives "new:1"), Enter keeps the old one, and a yes saved before end of input
// stays saved although the dialog fails.
TEST_F(TerminalProxyDialogTest, AnswersFollowTheDialogsSaveRules) {
    const std::string original = "enable_proxy=false\nproxy=old:1\n";
    struct Case {
        const char* name;
        std::string typed;
        bool ok;
        std::optional<std::string> saved;  // nullopt: the file as it was
    };
    const Case cases[] = {
        {"end of input", "", false, std::nullopt},
        {"Enter cancels", "\ny\n", false, std::nullopt},
        {"no: unticked and retried", "n\n", true, "enable_proxy = false\nproxy = old:1\n"},
        {"yes and a proxy", "y\nnew:3128\n", true, "enable_proxy = true\nproxy = new:3128\n"},
        {"yes keeps the proxy on Enter", "YES\n\n", true, "enable_proxy = true\nproxy = old:1\n"},
        {"yes, then end of input keeps the click", "y\n", false,
         "enable_proxy = true\nproxy = old:1\n"},
        {"other answers ask again", "what\ny\n new:1 \n", true,
         "enable_proxy = true\nproxy = new:1\n"},
    };
    for (const Case& c : cases) {
        test::writeFile(kProxySettingsFile, original);
        const Run result = run({false, true, std::nullopt}, c.typed);
        EXPECT_EQ(result.ok, c.ok) << c.name;
        // nullopt means the file must still hold exactly what was written before the run.
        EXPECT_EQ(test::readFile(kProxySettingsFile), c.saved.value_or(original)) << c.name;
        // Every run first shows the settings read from the file as they were.
        EXPECT_NE(result.output.find("Use proxy settings: no\nProxy: old:1\n"), std::string::npos)
            << c.name;
    }
}

TEST(TerminalKeys, ReadsOnePendingKeyWithoutEnter) {
    Pty pty(80);
    const SingleKeyMode keys(pty.slave.get());
    // With nothing typed, a zero wait gives NoKey at once.
    EXPECT_EQ(readPendingKey(pty.slave.get(), 0ms).status, PendingKey::Status::NoKey);

    // Both keys arrive without Enter because canonical mode is off; each read takes only one.
    pty.type("pq");
    const PendingKey first =
        readPendingKey(pty.slave.get(), std::chrono::milliseconds(kHangGuardMs));
    ASSERT_EQ(first.status, PendingKey::Status::Key);
    EXPECT_EQ(first.key, 'p');
    EXPECT_EQ(readPendingKey(pty.slave.get(), std::chrono::milliseconds(kHangGuardMs)).key, 'q');
    EXPECT_FALSE(pty.localFlags() & (ICANON | ECHO));

    Pipe closed;
    closed.write.close();
    // A pipe whose write end is closed gives Closed even with a zero wait.
    EXPECT_EQ(readPendingKey(closed.read.get(), 0ms).status, PendingKey::Status::Closed);
}

}  // namespace
}  // namespace quorin::common::cloud
