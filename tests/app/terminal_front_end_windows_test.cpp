// The terminal front end on Windows, as a user at a console meets it: its keys come from the
// process's own console (written into its input as if typed), Ctrl-C comes as the console's
// control event, and its output goes to a pipe the test reads, so that every wait is for an
// event. A scripted worker posts what a real one would. Needs a console: under Wine, the test
// is started on a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/terminal_front_end.h"
#include "downloader/dialog_messages.h"
#include "platform/console.h"
#include "support/deployment_values.h"
#include "tests/app/scripted_run.h"
#include "tests/test_util/windows_console.h"

namespace quorin::common::cloud {
namespace {

using namespace std::chrono_literals;
using platform::WindowHandle;

// Opens once the test lets a waiting worker go on.
class Gate {
public:
    void open() {
        const std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    void waitOpen() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return open_; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Everything written to a pipe, read on a thread of its own as it arrives.
class OutputPipe {
public:
    OutputPipe() {
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!::CreatePipe(&readEnd, &writeEnd, nullptr, 1 << 16)) {
            throw std::runtime_error("CreatePipe failed");
        }
        readEnd_.emplace(readEnd);
        writeFd_.emplace(
            ::_open_osfhandle(reinterpret_cast<intptr_t>(writeEnd), _O_WRONLY | _O_BINARY));
        reader_ = std::thread([this] { readAll(); });
    }
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;
    ~OutputPipe() {
        closeWriteEnd();
        reader_.join();
    }

    int writeFd() const { return writeFd_->get(); }
    void closeWriteEnd() { writeFd_.reset(); }

    // Waits until the output since the last expect() holds `text`.
    bool expect(const std::string& text, std::chrono::steady_clock::duration limit = kHangGuard) {
        std::unique_lock<std::mutex> guard(lock_);
        const bool found = arrived_.wait_for(guard, limit, [&] {
            return pending_.find(text) != std::string::npos || ended_;
        }) && pending_.find(text) != std::string::npos;
        if (found) {
            pending_.erase(0, pending_.find(text) + text.size());
        }
        return found;
    }
    std::string all() const {
        const std::lock_guard<std::mutex> guard(lock_);
        return all_;
    }

private:
    void readAll() {
        char buffer[4096];
        DWORD got = 0;
        while (::ReadFile(readEnd_->get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
            const std::lock_guard<std::mutex> guard(lock_);
            all_.append(buffer, got);
            pending_.append(buffer, got);
            arrived_.notify_all();
        }
        const std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        arrived_.notify_all();
    }

    std::optional<test::OwnedHandle> readEnd_;
    std::optional<test::CrtFd> writeFd_;
    mutable std::mutex lock_;
    std::condition_variable arrived_;
    std::string all_;
    std::string pending_;
    bool ended_ = false;
    std::thread reader_;
};

// The front end on a thread of the test, reading keys from `inputFd` (the console's by default)
// and writing to a pipe.
class FrontEndSession {
public:
    FrontEndSession(std::optional<bool> answer, Script script, int inputFd = 0)
        : onConsole_(platform::isConsole(inputFd)) {
        TerminalFrontEndOptions options;
        options.inputFd = inputFd;
        options.outputFd = output_.writeFd();
        options.answer = answer;
        auto gate = gate_;
        status_ = std::async(std::launch::async, [options, script, gate] {
            return runTerminalFrontEnd(options, [&](WindowHandle window) {
                return std::make_shared<ScriptedRun>(std::move(window), script,
                                                     [gate] { gate->waitOpen(); });
            });
        });
    }
    ~FrontEndSession() {
        if (!onConsole_) {
            return;  // ends with its run
        }
        if (status_.valid() && status_.wait_for(0s) != std::future_status::ready) {
            // A front end that did not end by itself: Ctrl-C ends it, and Enter a question whose
            // read Ctrl-C did not end.
            interrupt();
            test::endCancelledConsoleRead();
            status_.wait();
        }
        // A question ended by Ctrl-C may leave its read behind in Wine's console.
        test::endCancelledConsoleRead();
    }
    FrontEndSession(const FrontEndSession&) = delete;
    FrontEndSession& operator=(const FrontEndSession&) = delete;

    bool expect(const std::string& text, std::chrono::steady_clock::duration limit = kHangGuard) {
        return output_.expect(text, limit);
    }
    // Types `keys`; "\r" is Enter and "\x1a" Ctrl-Z.
    static void type(const std::wstring& keys) {
        std::vector<INPUT_RECORD> records;
        for (const wchar_t key : keys) {
            test::appendTyped(records, key, key == L'\r' ? VK_RETURN : 0);
        }
        test::feedConsole(records);
    }
    // Ctrl-C as the console sends it to every process attached to it.
    static void interrupt() { ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)); }
    void letWorkerGoOn() { gate_->open(); }
    bool endsWithin(std::chrono::steady_clock::duration limit) {
        return status_.wait_for(limit) == std::future_status::ready;
    }
    // The exit status once the front end has ended; -1 when it did not within the hang guard.
    int exitStatus() {
        if (!endsWithin(kHangGuard)) {
            return -1;
        }
        return status_.get();
    }
    std::string output() const { return output_.all(); }

private:
    bool onConsole_;
    OutputPipe output_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::future<int> status_;
};

// Ctrl-C generated for the console arrives on a thread of its own, possibly after the front end
// it was meant for has ended: it must not end the test program then. The front end's own
// handler, installed later, is asked first while it runs.
BOOL WINAPI swallowLateInterrupt(DWORD event) {
    return event == CTRL_C_EVENT ? TRUE : FALSE;
}

// A stamped reference id; keys only from the console.
class TerminalFrontEndWindowsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { ::SetConsoleCtrlHandler(swallowLateInterrupt, TRUE); }
    static void TearDownTestSuite() { ::SetConsoleCtrlHandler(swallowLateInterrupt, FALSE); }

    void SetUp() override {
        SKIP_WITHOUT_CONSOLE(platform::isConsole(0), "started with redirected input");
        ::FlushConsoleInputBuffer(::GetStdHandle(STD_INPUT_HANDLE));
        overrideDeploymentValue(DeploymentField::RefId, "5f3c0a7e91d24b68");
    }
    void TearDown() override { overrideDeploymentValue(DeploymentField::RefId, std::nullopt); }
};

TEST_F(TerminalFrontEndWindowsTest, KeysActPromptlyWhileTheWorkerKeepsPosting) {
    struct Case {
        const char* name;
        std::wstring key;  // empty: Ctrl-C
        const char* shown;  // nullptr: the front end ends
        int status;
    };
    const Case cases[] = {
        {"p pauses", L"p", "Download Paused", kExitNotFinished},
        {"P pauses", L"P", "Download Paused", kExitNotFinished},
        {"q exits", L"q", nullptr, kExitNotFinished},
        {"Ctrl-C interrupts", L"", nullptr, kExitInterrupted},
    };
    for (const Case& c : cases) {
        FrontEndSession session(std::nullopt, downloadsUntilPaused);
        ASSERT_TRUE(session.expect("Downloading")) << c.name << session.output();
        if (c.key.empty()) {
            FrontEndSession::interrupt();
        } else {
            FrontEndSession::type(c.key);
        }
        if (c.shown != nullptr) {
            EXPECT_TRUE(session.expect(c.shown, kPromptly)) << c.name << session.output();
            FrontEndSession::type(L"q");
        } else {
            EXPECT_TRUE(session.endsWithin(kPromptly)) << c.name << session.output();
        }
        EXPECT_EQ(session.exitStatus(), c.status) << c.name << session.output();
    }
}

TEST_F(TerminalFrontEndWindowsTest, KeysTypedBeforeTheQuestionNeverAnswerIt) {
    struct Case {
        const char* name;
        std::wstring before;  // typed while the download runs
        std::wstring answer;  // typed at the question; empty: Ctrl-C
        const char* shown;    // nullptr: the front end ends without showing an answer
        int status;
    };
    const Case cases[] = {
        {"Enter is Yes", L"n\r", L"\r", "Answer: yes", kExitHandedOver},
        {"y", L"n\r", L"y\r", "Answer: yes", kExitHandedOver},
        {"n", L"y\r", L"n\r", "Answer: no", kExitHandedOver},
        {"Ctrl-Z ends the input: No", L"\r", L"\x1a\r", "Answer: no", kExitHandedOver},
        {"Ctrl-C", L"\r", L"", nullptr, kExitInterrupted},
        {"Ctrl-C after a key", L"\r", L"y", nullptr, kExitInterrupted},
    };
    for (const Case& c : cases) {
        FrontEndSession session(std::nullopt, asksWhenLet);
        ASSERT_TRUE(session.expect("Downloading")) << c.name << session.output();
        FrontEndSession::type(c.before);
        session.letWorkerGoOn();
        ASSERT_TRUE(session.expect("Setup: Start now? [Y/n] ")) << c.name << session.output();
        if (c.answer.empty() || c.answer.back() != L'\r') {
            FrontEndSession::type(c.answer);
            FrontEndSession::interrupt();
        } else {
            FrontEndSession::type(c.answer);
        }
        if (c.shown != nullptr) {
            EXPECT_TRUE(session.expect(c.shown)) << c.name << session.output();
        }
        EXPECT_EQ(session.exitStatus(), c.status) << c.name << session.output();
    }
}

// Standard input redirected: no one can answer, so the question gets the answer given or No,
// and the front end ends with the run. Needs no console.
TEST(TerminalFrontEndWindowsUnattended, TheQuestionGetsTheAnswerGivenOrNo) {
    struct Case {
        std::optional<bool> given;
        const char* asked;
        const char* shown;
    };
    const Case cases[] = {
        {std::nullopt, "Setup: Start now? [Y/n] no", "Answer: no"},
        {true, "Setup: Start now? [Y/n] yes", "Answer: yes"},
        {false, "Setup: Start now? [Y/n] no", "Answer: no"},
    };
    overrideDeploymentValue(DeploymentField::RefId, "5f3c0a7e91d24b68");
    for (const Case& c : cases) {
        test::InputPipe input;
        FrontEndSession session(c.given, asksWhenLet, input.fd->get());
        ASSERT_TRUE(session.expect("Downloading")) << session.output();
        session.letWorkerGoOn();
        EXPECT_TRUE(session.expect(c.asked)) << session.output();
        EXPECT_TRUE(session.expect(c.shown)) << session.output();
        EXPECT_EQ(session.exitStatus(), kExitHandedOver) << session.output();
    }
    overrideDeploymentValue(DeploymentField::RefId, std::nullopt);
}

}  // namespace
}  // namespace quorin::common::cloud
