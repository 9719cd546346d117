#include "app/terminal_front_end.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "app/bootstrap_dlg.h"
#include "app/terminal_keys.h"
#include "app/terminal_view.h"
#include "platform/message_queue.h"

namespace quorin::common::cloud {
namespace {

std::atomic<bool> interrupted{false};

void onInterrupt(int) { interrupted.store(true); }

// SIGINT and SIGTERM set a flag for the loop while the front end runs. No SA_RESTART, so that a
// question waiting for its line returns at once.
class InterruptHandlers {
public:
    InterruptHandlers() {
        interrupted.store(false);
        struct sigaction action {};
        action.sa_handler = onInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &savedInt_);
        sigaction(SIGTERM, &action, &savedTerm_);
    }
    ~InterruptHandlers() {
        sigaction(SIGINT, &savedInt_, nullptr);
        sigaction(SIGTERM, &savedTerm_, nullptr);
    }
    InterruptHandlers(const InterruptHandlers&) = delete;
    InterruptHandlers& operator=(const InterruptHandlers&) = delete;

private:
    struct sigaction savedInt_ {};
    struct sigaction savedTerm_ {};
};

// Starts the wrapped run with SIGINT and SIGTERM blocked, so that its worker (and every thread it
// makes) leaves them to the dialog thread.
class SignalShieldedRun final : public DownloadRun {
public:
    explicit SignalShieldedRun(std::shared_ptr<DownloadRun> run) : run_(std::move(run)) {}
    void start() override {
        sigset_t blocked;
        sigset_t previous;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGINT);
        sigaddset(&blocked, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous);
        try {
            run_->start();
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    void cancel() override { run_->cancel(); }
    bool ended() const override { return run_->ended(); }

private:
    std::shared_ptr<DownloadRun> run_;
};

bool runIsOver(const BootstrapDlg& dialog) {
    const std::shared_ptr<DownloadRun>& run = dialog.downloader();
    return !run || run->ended();
}

void pressKey(BootstrapDlg& dialog, KeyCommand command) {
    if (command == KeyCommand::Action) {
        dialog.OnActionButton();
    } else if (command == KeyCommand::Exit) {
        dialog.OnExit();
    }
}

}  // namespace

int runTerminalFrontEnd(const TerminalFrontEndOptions& options, RunMaker makeRun) {
    const bool interactive = ::isatty(options.inputFd) == 1;
    InterruptHandlers handlers;
    auto window = std::make_shared<platform::MessageQueue>();
    TerminalView view(options.inputFd, options.outputFd,
                      TerminalViewOptions{.outputIsTerminal = ::isatty(options.outputFd) == 1,
                                          .interactive = interactive,
                                          .fixedAnswer = options.answer});
    view.abandonAnswersWhen([] { return interrupted.load(); });
    SystemDialogClock clock;
    BootstrapDlg dialog(view, clock, [&]() -> std::shared_ptr<DownloadRun> {
        return std::make_shared<SignalShieldedRun>(makeRun(window));
    });
    SingleKeyMode keys(options.inputFd);
    bool keysOpen = interactive;

    {
        // The block appears once the dialog has set itself up, so that its first key hint is
        // the action the key really has, not the passing "Start".
        const TerminalView::Aside settingUp(view);
        dialog.OnInitDialog();
    }
    view.settle();
    bool stopping = false;  // Ctrl-C came while the run finishes its current step
    while (!view.ended()) {
        if (interrupted.load()) {
            // Ctrl-C is Exit: during delivery or the clean-up the run finishes its step first;
            // a second Ctrl-C does not wait.
            if (stopping || !dialog.exitWaitsForRun()) {
                break;
            }
            stopping = true;
            interrupted.store(false);
            dialog.OnExit();
            view.settle();
            continue;
        }
        // Read before waiting: a run seen over before an empty wait has nothing more to post.
        const bool over = runIsOver(dialog);
        bool acted = false;
        if (auto message = window->waitNext(std::chrono::milliseconds(50))) {
            dialog.handleMessage(*message);
            view.settle();
            acted = true;
        }
        // On every pass, not only when the worker is quiet: it may post without a pause for
        // as long as a download runs.
        if (keysOpen && !view.ended() && !interrupted.load()) {
            const PendingKey key = readPendingKey(options.inputFd, std::chrono::milliseconds(0));
            if (key.status == PendingKey::Status::Closed) {
                keysOpen = false;
            } else if (key.status == PendingKey::Status::Key) {
                pressKey(dialog, commandForKey(key.key));
                view.settle();
                acted = true;
            }
        }
        // Only when no key can come: --yes and --no answer the question, and whoever gave them
        // may still be at the keyboard, for example to resume a paused download.
        if (!acted && over && !keysOpen) {
            break;
        }
    }
    view.finish();
    window->close();  // a worker still asking a question gets No
    if (interrupted.load() || stopping) {
        return kExitInterrupted;
    }
    return dialog.finished() && !dialog.failed() ? kExitHandedOver : kExitNotFinished;
}

}  // namespace quorin::common::cloud
