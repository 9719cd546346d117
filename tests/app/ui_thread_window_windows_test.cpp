// The Windows dialogs' message delivery on a window of the test's own (a message-only window,
// which needs no desktop): order, one delivery at a time while a delivery runs a loop of its
// own, messages accepted before the window was there, and nothing after close.

#include <gtest/gtest.h>

#include <windows.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/win32/ui_thread_window.h"
#include "platform/messages.h"

namespace quorin::common::cloud::win32 {
namespace {

using platform::Message;

// Ends a message loop run by the test: posted after the messages it waits for.
constexpr UINT kStopLoop = WM_APP + 0x300;

class UiThreadWindowTest : public testing::Test {
protected:
    void SetUp() override {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = &UiThreadWindowTest::procedure;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QuorinDeliveryTest";
        ::RegisterClassW(&windowClass);  // already there from an earlier test: fine
        target_ = UiThreadWindow::create([this](const Message& message) { delivered(message); });
        window_ = ::CreateWindowExW(0, L"QuorinDeliveryTest", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                    nullptr, ::GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target_.get()));
    }
    void TearDown() override {
        target_->close();
        ::DestroyWindow(window_);
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == UiThreadWindow::kDeliverMessage) {
            reinterpret_cast<UiThreadWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA))
                ->deliverNext();
            return 0;
        }
        return ::DefWindowProcW(window, message, wParam, lParam);
    }

    // Dispatches messages until kStopLoop arrives; posted messages arrive in the order posted.
    void runLoopUntilStop() {
        ::PostMessageW(window_, kStopLoop, 0, 0);
        MSG message{};
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == kStopLoop) {
                return;
            }
            ::DispatchMessageW(&message);
        }
    }
    // Until `count` messages have been delivered: each delivery posts the next window message
    // only after it returns, so one stop per delivery may not be enough.
    void runUntilDelivered(std::size_t count) {
        for (std::size_t turns = 0; ids_.size() < count && turns < 10 * count + 10; ++turns) {
            runLoopUntilStop();
        }
    }

    std::function<void(const Message&)> onDelivery_;
    std::vector<unsigned> ids_;
    std::shared_ptr<UiThreadWindow> target_;
    HWND window_ = nullptr;

private:
    void delivered(const Message& message) {
        ids_.push_back(message.id);
        if (onDelivery_) {
            onDelivery_(message);
        }
    }
};

TEST_F(UiThreadWindowTest, MessagesOfAnotherThreadArriveInTheirOrderEachOnce) {
    target_->attach(window_);
    constexpr unsigned kCount = 300;
    std::thread worker([&] {
        for (unsigned id = 1; id <= kCount; ++id) {
            EXPECT_TRUE(target_->accept(Message{id, 0, {}}));
        }
    });
    worker.join();
    runUntilDelivered(kCount);
    std::vector<unsigned> expected;
    for (unsigned id = 1; id <= kCount; ++id) {
        expected.push_back(id);
    }
    EXPECT_EQ(ids_, expected);
}

TEST_F(UiThreadWindowTest, MessagesAcceptedBeforeTheWindowArriveOnceItIsThere) {
    EXPECT_TRUE(target_->accept(Message{1, 0, {}}));
    EXPECT_TRUE(target_->accept(Message{2, 0, {}}));
    runLoopUntilStop();
    EXPECT_TRUE(ids_.empty());
    target_->attach(window_);
    runUntilDelivered(2);
    EXPECT_EQ(ids_, (std::vector<unsigned>{1, 2}));
}

// As the proxy dialog or the question does: the first delivery runs a message loop of its own,
// in which more messages are accepted; none of them is delivered inside it.
TEST_F(UiThreadWindowTest, ADeliveryThatRunsALoopOfItsOwnIsNotInterrupted) {
    target_->attach(window_);
    std::vector<unsigned> seenInsideLoop;
    onDelivery_ = [&](const Message& message) {
        if (message.id != 1) {
            return;
        }
        EXPECT_TRUE(target_->accept(Message{2, 0, {}}));
        EXPECT_TRUE(target_->accept(Message{3, 0, {}}));
        runLoopUntilStop();
        seenInsideLoop = ids_;
    };
    EXPECT_TRUE(target_->accept(Message{1, 0, {}}));
    runUntilDelivered(3);
    EXPECT_EQ(seenInsideLoop, (std::vector<unsigned>{1}));
    EXPECT_EQ(ids_, (std::vector<unsigned>{1, 2, 3}));
}

TEST_F(UiThreadWindowTest, AfterCloseNothingIsDeliveredAndAWaitingQuestionReadsNo) {
    target_->attach(window_);
    const std::shared_ptr<platform::MessageTarget> asTarget = target_;
    const platform::WindowHandle handle = asTarget;
    // Its asker blocks until the window answers or goes: queued before close() or refused
    // after it, the question must read No rather than leave the asker waiting.
    std::future<bool> answer =
        std::async(std::launch::async, [&] { return platform::askYesNo(handle, L"?", L"Q"); });
    EXPECT_TRUE(target_->accept(Message{1, 0, {}}));
    target_->close();
    EXPECT_EQ(answer.get(), false);
    EXPECT_FALSE(target_->accept(Message{2, 0, {}}));
    runLoopUntilStop();
    runLoopUntilStop();
    EXPECT_TRUE(ids_.empty());
}

}  // namespace
}  // namespace quorin::common::cloud::win32
