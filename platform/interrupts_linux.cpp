/*
 * Catches SIGINT and SIGTERM into one process-wide atomic flag while an InterruptWatch lives, and
 * puts back the earlier handlers kept in Saved when it ends. startShieldedFromInterrupts blocks
 * both signals only around the start call, so the threads made inside inherit the blocked mask and
 * a signal reaches a thread that still accepts it.
 */
#include "platform/interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace quorin::platform {
namespace {

std::atomic<bool> interruptedFlag{false};

void onInterrupt(int) {
    // The handler only sets the flag; the front end polls it through interrupted().
    interruptedFlag.store(true);
}

sigset_t interruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

}  // namespace

struct InterruptWatch::Saved {
    struct sigaction interrupt {};
    struct sigaction terminate {};
};

InterruptWatch::InterruptWatch() : saved_(std::make_unique<Saved>()) {
    interruptedFlag.store(false);
    // No SA_RESTART, so that a read waiting for its line returns at once.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &saved_->interrupt);
    sigaction(SIGTERM, &action, &saved_->terminate);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &saved_->interrupt, nullptr);
    sigaction(SIGTERM, &saved_->terminate, nullptr);
}

bool InterruptWatch::interrupted() const {
    return interruptedFlag.load();
}

void InterruptWatch::clear() {
    interruptedFlag.store(false);
}

void startShieldedFromInterrupts(const std::function<void()>& start) {
    const sigset_t blocked = interruptSignals();
    sigset_t previous;
    // The old mask is kept so that the calling thread gets its own mask back afterwards.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    try {
        start();
    } catch (...) {
        // Restored on a throw as well, or the caller would stay deaf to both signals.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace quorin::platform
