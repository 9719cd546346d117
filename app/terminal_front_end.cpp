#include "app/terminal_front_end.h"

#include <chrono>
#include <utility>

#include "app/bootstrap_dlg.h"
#include "app/terminal_keys.h"
#include "app/terminal_view.h"
#include "platform/console.h"
#include "platform/interrupts.h"
#include "platform/message_queue.h"

namespace quorin::common::cloud {
namespace {

// Starts the wrapped run shielded from interrupts, so that its worker (and every thread it makes)
// leaves them to the dialog thread.
class InterruptShieldedRun final : public DownloadRun {
public:
    explicit InterruptShieldedRun(std::shared_ptr<DownloadRun> run) : run_(std::move(run)) {}
    void start() override {
        platform::startShieldedFromInterrupts([this] { run_->start(); });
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
    const bool interactive = platform::isConsole(options.inputFd);
    platform::InterruptWatch interrupts;
    const platform::CursorControls cursorControls(options.outputFd);
    auto window = std::make_shared<platform::MessageQueue>();
    TerminalView view(options.inputFd, options.outputFd,
                      TerminalViewOptions{.outputIsTerminal = cursorControls.active(),
                                          .interactive = interactive,
                                          .fixedAnswer = options.answer});
    view.abandonAnswersWhen([&interrupts] { return interrupts.interrupted(); });
    SystemDialogClock clock;
    BootstrapDlg dialog(view, clock, [&]() -> std::shared_ptr<DownloadRun> {
        return std::make_shared<InterruptShieldedRun>(makeRun(window));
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
        if (interrupts.interrupted()) {
            // Ctrl-C is Exit: during delivery or the clean-up the run finishes its step first;
            // a second Ctrl-C does not wait.
            if (stopping || !dialog.exitWaitsForRun()) {
                break;
            }
            stopping = true;
            interrupts.clear();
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
        if (keysOpen && !view.ended() && !interrupts.interrupted()) {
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
    if (interrupts.interrupted() || stopping) {
        return kExitInterrupted;
    }
    return dialog.finished() && !dialog.failed() ? kExitHandedOver : kExitNotFinished;
}

}  // namespace quorin::common::cloud
