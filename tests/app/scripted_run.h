#pragma once

// A download run for the front ends' tests: its worker thread plays a script that posts what a
// real worker would, and waits where the script asks until the test lets it go on.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "downloader/dialog_messages.h"
#include "downloader/download_run.h"
#include "platform/messages.h"

namespace quorin::common::cloud {

// Only guards against a hang when the front end never shows what is expected.
inline constexpr auto kHangGuard = std::chrono::seconds(20);
// "Within a fraction of a second", with room for a loaded machine.
inline constexpr auto kPromptly = std::chrono::seconds(1);

// What a scripted worker can see of its run and of the test.
struct Worker {
    const platform::WindowHandle& window;
    const std::atomic<bool>& cancelled;
    const std::function<void()>& waitForTest;  // returns once the test lets the worker go on

    void post(unsigned id, platform::Payload payload = {}) const {
        platform::postMessage(window, id, 0, std::move(payload));
    }
};
using Script = std::function<void(const Worker&)>;

// A run whose worker thread plays `script`, never joined, like the real one. Pause cancels it:
// the script sees `cancelled` and returns, and the run has ended.
class ScriptedRun final : public DownloadRun {
public:
    ScriptedRun(platform::WindowHandle window, Script script, std::function<void()> waitForTest)
        : window_(std::move(window)), script_(std::move(script)),
          waitForTest_(std::move(waitForTest)) {}
    void start() override {
        std::thread([state = state_, window = window_, script = script_, wait = waitForTest_] {
            script(Worker{window, state->cancelled, wait});
            state->ended = true;
            if (state->cancelled) {
                platform::postMessage(window, WM_DL_RUN_ENDED, 0);  // as a stopped run does
            }
        }).detach();
    }
    void cancel() override { state_->cancelled = true; }
    bool ended() const override { return state_->ended; }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    platform::WindowHandle window_;
    Script script_;
    std::function<void()> waitForTest_;
};

// A download that reports progress every millisecond until it is paused.
inline void downloadsUntilPaused(const Worker& worker) {
    worker.post(WM_DL_DOWNLOADING);
    while (!worker.cancelled) {
        worker.post(WM_DL_PROGRESS, 0.5);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Asks the question once the test lets it, shows the answer and finishes.
inline void asksWhenLet(const Worker& worker) {
    worker.post(WM_DL_DOWNLOADING);
    worker.waitForTest();
    const bool yes = platform::askYesNo(worker.window, L"Start now?", L"Setup");
    worker.post(WM_DL_STATUS, std::wstring(yes ? L"Answer: yes" : L"Answer: no"));
    worker.post(WM_DL_FINISHED);
}

}  // namespace quorin::common::cloud
