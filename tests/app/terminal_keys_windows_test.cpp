// The keys of the terminal front end on Windows: from standard input redirected from a pipe, and
// from the process's own console when it has one (under Wine: started on a terminal).

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "app/terminal_keys.h"
#include "platform/console.h"
#include "tests/test_util/windows_console.h"

namespace quorin::common::cloud {
namespace {

using namespace std::chrono_literals;
using test::keyRecord;

// Only guards against a hang when a key that should be there is not.
constexpr auto kHangGuard = 10s;

TEST(TerminalKeysOnWindows, APipeGivesItsKeysAndThenCloses) {
    test::InputPipe pipe;
    const int fd = pipe.fd->get();
    EXPECT_FALSE(SingleKeyMode(fd).active());
    EXPECT_EQ(readPendingKey(fd, 0ms).status, PendingKey::Status::NoKey);
    pipe.type("q");
    const PendingKey key = readPendingKey(fd, kHangGuard);
    ASSERT_EQ(key.status, PendingKey::Status::Key);
    EXPECT_EQ(commandForKey(key.key), KeyCommand::Exit);
    pipe.writeEnd->close();
    EXPECT_EQ(readPendingKey(fd, kHangGuard).status, PendingKey::Status::Closed);
}

TEST(TerminalKeysOnWindows, TheConsoleGivesSingleKeysAndAQuestionDropsThem) {
    SKIP_WITHOUT_CONSOLE(platform::isConsole(0), "started with redirected input");
    ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE));
    const SingleKeyMode keys(0);
    ASSERT_TRUE(keys.active());
    test::feedConsole({keyRecord(false, 'X', L'x')});
    EXPECT_EQ(readPendingKey(0, 0ms).status, PendingKey::Status::NoKey);
    test::feedConsole({keyRecord(true, 'P', L'p'), keyRecord(false, 'P', L'p')});
    const PendingKey key = readPendingKey(0, 0ms);
    ASSERT_EQ(key.status, PendingKey::Status::Key);
    EXPECT_EQ(commandForKey(key.key), KeyCommand::Action);

    test::feedConsole({keyRecord(true, 'Q', L'q')});
    {
        const LineInputMode question(0);
        ASSERT_TRUE(question.active());
    }
    EXPECT_EQ(readPendingKey(0, 0ms).status, PendingKey::Status::NoKey);
}

}  // namespace
}  // namespace quorin::common::cloud
