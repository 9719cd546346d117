// The terminal front end as a user at a terminal meets it: in a child process whose controlling
// terminal is a pseudo-terminal, so that keys typed on the master reach it (Ctrl-C as SIGINT),
// with a scripted worker that posts what a real one would.

#include "app/terminal_front_end.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "downloader/dialog_messages.h"
#include "platform/file_descriptor.h"
#include "support/deployment_values.h"
#include "tests/app/scripted_run.h"
#include "tests/test_util/env_override.h"

namespace quorin::common::cloud {
namespace {

using namespace std::chrono_literals;
using platform::WindowHandle;

// The download is complete; the worker goes on with the delivery until Exit stops it.
void completesAndDelivers(const Worker& worker) {
    worker.post(WM_DL_DOWNLOADING);
    worker.post(WM_DL_PROGRESS, 0.5);
    worker.post(WM_DL_DOWNLOAD_COMPLETE);
    // Delivering, until Exit stops it after its current step.
    while (!worker.cancelled) {
        std::this_thread::sleep_for(1ms);
    }
}

// The front end in a child process on a pseudo-terminal of its own. Every run it makes plays
// `script`.
class FrontEndSession {
public:
    FrontEndSession(std::optional<bool> answer, Script script) {
        int gate[2];
        if (::pipe2(gate, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        gateRead_ = platform::FileDescriptor(gate[0]);
        gateWrite_ = platform::FileDescriptor(gate[1]);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 100;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) {
            throw std::runtime_error("forkpty failed");
        }
        if (pid_ == 0) {
            // The worker runs in this child: the test lets it go on with a byte through a pipe.
            const std::function<void()> waitForTest = [gateFd = gateRead_.get()] {
                char byte = 0;
                while (::read(gateFd, &byte, 1) < 0 && errno == EINTR) {
                }
            };
            TerminalFrontEndOptions options;
            options.answer = answer;
            const int status = runTerminalFrontEnd(options, [&](WindowHandle window) {
                return std::make_shared<ScriptedRun>(std::move(window), script, waitForTest);
            });
            ::_exit(status);
        }
    }
    ~FrontEndSession() {
        if (status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
    }
    FrontEndSession(const FrontEndSession&) = delete;
    FrontEndSession& operator=(const FrontEndSession&) = delete;

    // Reads until the output since the last expect() holds `text`; false when it has not within
    // `limit` or the terminal closed first.
    bool expect(const std::string& text, std::chrono::steady_clock::duration limit = kHangGuard) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t found = pending_.find(text);
            if (found != std::string::npos) {
                pending_.erase(0, found + text.size());
                return true;
            }
            if (!readUntil(deadline)) {
                return false;
            }
        }
    }
    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Lets a worker waiting in waitForTest() go on.
    void letWorkerGoOn() { ASSERT_EQ(::write(gateWrite_.get(), "g", 1), 1); }
    // True when the program has closed its terminal within `limit`.
    bool endsWithin(std::chrono::steady_clock::duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readUntil(deadline)) {
        }
        return closed_;
    }
    // The exit status once the program has ended; -1 when it did not within the hang guard.
    int exitStatus() {
        if (!endsWithin(kHangGuard)) {
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }
    const std::string& output() const { return output_; }

private:
    // Reads what has arrived before `deadline`; false at the deadline or once the terminal has
    // closed.
    bool readUntil(std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{master_, POLLIN, 0};
        if (closed_ || left.count() <= 0 ||
            ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            closed_ = true;  // EIO once the program has gone
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(got));
        pending_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    platform::FileDescriptor gateRead_;
    platform::FileDescriptor gateWrite_;
    int master_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    bool closed_ = false;
    std::string output_;
    std::string pending_;
};

// English texts and a stamped reference id, inherited by the session's child.
class TerminalFrontEndTest : public testing::Test {
protected:
    TerminalFrontEndTest() {
        env_.set("LC_ALL", "en_US.UTF-8").set("LANG", "en_US.UTF-8").set("LANGUAGE", "en_US");
        overrideDeploymentValue(DeploymentField::RefId, "5f3c0a7e91d24b68");
    }
    ~TerminalFrontEndTest() override {
        overrideDeploymentValue(DeploymentField::RefId, std::nullopt);
    }

private:
    test::EnvOverride env_;
};

TEST_F(TerminalFrontEndTest, KeysActPromptlyWhileTheWorkerKeepsPosting) {
    struct Case {
        const char* name;
        std::string key;
        const char* shown;  // nullptr: the program ends
        int status;         // when it ends
    };
    const Case cases[] = {
        {"p pauses", "p", "Download Paused", 1},
        {"P pauses", "P", "Download Paused", 1},
        {"q exits", "q", nullptr, 1},
        {"Ctrl-C interrupts", "\x03", nullptr, 130},
    };
    for (const Case& c : cases) {
        FrontEndSession session(std::nullopt, downloadsUntilPaused);
        ASSERT_TRUE(session.expect("Downloading")) << c.name << session.output();
        // The first key hint is the action the key has now.
        EXPECT_EQ(session.output().find("p: Start"), std::string::npos) << c.name;
        ASSERT_TRUE(session.expect("p: Pause  q: Exit")) << c.name << session.output();
        session.type(c.key);
        if (c.shown != nullptr) {
            EXPECT_TRUE(session.expect(c.shown, kPromptly)) << c.name << session.output();
            session.type("q");
        } else {
            EXPECT_TRUE(session.endsWithin(kPromptly)) << c.name << session.output();
        }
        EXPECT_EQ(session.exitStatus(), c.status) << c.name << session.output();
    }
}

// --yes and --no answer the question; whoever gave them is still at the keyboard.
TEST_F(TerminalFrontEndTest, APausedRunWaitsForAKeyWhateverTheAnswerGiven) {
    const std::optional<bool> answers[] = {std::nullopt, true, false};
    for (const std::optional<bool>& answer : answers) {
        SCOPED_TRACE(answer ? (*answer ? "--yes" : "--no") : "no answer given");
        FrontEndSession session(answer, downloadsUntilPaused);
        ASSERT_TRUE(session.expect("p: Pause")) << session.output();
        session.type("p");
        ASSERT_TRUE(session.expect("Download Paused")) << session.output();
        // The paused run has ended; a front end that took the answer for an absent user would
        // stop now.
        EXPECT_FALSE(session.endsWithin(1s)) << session.output();
        session.type("p");
        EXPECT_TRUE(session.expect("Resuming download...")) << session.output();
        session.type("q");
        EXPECT_EQ(session.exitStatus(), 1) << session.output();
    }
}

TEST_F(TerminalFrontEndTest, TheActionKeyDoesNothingWhileItsButtonIsHidden) {
    FrontEndSession session(std::nullopt, completesAndDelivers);
    ASSERT_TRUE(session.expect("Download complete.")) << session.output();
    // Keys are handled in order: once q has ended the program, both p have been read.
    session.type("ppq");
    // q during the delivery lets the run finish its step, says so, then ends the program.
    EXPECT_TRUE(session.expect("Finishing the current step, then the program ends...")) << session.output();
    EXPECT_EQ(session.exitStatus(), 1) << session.output();
    const std::string afterComplete =
        session.output().substr(session.output().find("Download complete."));
    EXPECT_EQ(afterComplete.find("Download Paused"), std::string::npos) << afterComplete;
    EXPECT_EQ(afterComplete.find("Resuming download..."), std::string::npos) << afterComplete;
    EXPECT_EQ(afterComplete.find("p: "), std::string::npos) << afterComplete;
}

TEST_F(TerminalFrontEndTest, KeysTypedBeforeTheQuestionNeverAnswerIt) {
    struct Case {
        const char* name;
        std::string before;  // typed while the download runs
        std::string answer;  // typed at the question
        const char* shown;   // nullptr: the program ends without showing an answer
        int status;
    };
    const Case cases[] = {
        {"Enter is Yes", "n\n", "\n", "Answer: yes", 0},
        {"y", "n\n", "y\n", "Answer: yes", 0},
        {"n", "y\n", "n\n", "Answer: no", 0},
        {"end of input is No", "\n", "\x04", "Answer: no", 0},
        {"Ctrl-C", "\n", "\x03", nullptr, 130},
    };
    for (const Case& c : cases) {
        FrontEndSession session(std::nullopt, asksWhenLet);
        ASSERT_TRUE(session.expect("Downloading")) << c.name << session.output();
        session.type(c.before);
        session.letWorkerGoOn();
        ASSERT_TRUE(session.expect("Setup: Start now? [Y/n] ")) << c.name << session.output();
        session.type(c.answer);
        if (c.shown != nullptr) {
            EXPECT_TRUE(session.expect(c.shown)) << c.name << session.output();
        }
        EXPECT_EQ(session.exitStatus(), c.status) << c.name << session.output();
    }
}

}  // namespace
}  // namespace quorin::common::cloud
