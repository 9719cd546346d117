/*
 * Blocks cycle from free_ to queued_, then through the digest thread and back to free_. All of
 * these moves are guarded by mutex_, and the single condition variable changed_ wakes every
 * waiter. acquire waits for a free block, run waits for work or stopping_, and finish waits for
 * the queue to drain. The thread starts lazily on the first submit.
 */
#include "support/background_digest.h"

namespace quorin::common::cloud {
BackgroundDigest::BackgroundDigest(std::size_t blockSize, std::size_t blockCount)
    : blockSize_(blockSize), digest_(std::make_shared<UnreportedProgress>()) {
    for (std::size_t i = 0; i < blockCount; ++i) {
        blocks_.push_back(std::make_unique<Block>());
        // blocks_ owns every block. free_ and queued_ hold only borrowed pointers.
        free_.push_back(blocks_.back().get());
    }
}

BackgroundDigest::~BackgroundDigest() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

BackgroundDigest::Block* BackgroundDigest::acquire() {
    std::unique_lock lock(mutex_);
    // The writer blocks here only when every block is queued or being digested.
    changed_.wait(lock, [this] { return !free_.empty(); });
    Block* block = free_.back();
    free_.pop_back();
    lock.unlock();
    // Reserved on first use only: a small file never pays for the whole pool.
    block->bytes.reserve(blockSize_);
    block->bytes.clear();
    return block;
}

void BackgroundDigest::submit(Block* block) {
    // A joinable thread marks that the thread has already been started.
    if (!thread_.joinable()) {
        startThread();
    }
    {
        const std::lock_guard lock(mutex_);
        queued_.push_back(block);
    }
    changed_.notify_all();
}

void BackgroundDigest::startThread() { thread_ = std::thread([this] { run(); }); }

void BackgroundDigest::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        // stopping_ is checked before the queue, so blocks still queued at destruction are never
        // digested.
        if (stopping_) {
            return;
        }
        Block* block = queued_.front();
        queued_.pop_front();
        digesting_ = true;
        // The lock is released during the update so the writer can acquire and submit meanwhile.
        // digest_ is used only by this thread until finish has waited.
        lock.unlock();
        digest_.update(block->bytes.data(), block->bytes.size());
        lock.lock();
        digesting_ = false;
        free_.push_back(block);
        changed_.notify_all();
    }
}

std::string BackgroundDigest::finish(Block* block) {
    // The cached result keeps a second call from finalizing the digest twice.
    if (!result_.empty()) {
        return result_;
    }
    {
        std::unique_lock lock(mutex_);
        // Once nothing is queued or being digested, the thread no longer touches digest_, so the
        // calling thread may update it.
        changed_.wait(lock, [this] { return queued_.empty() && !digesting_; });
    }
    if (block != nullptr) {
        digest_.update(block->bytes.data(), block->bytes.size());
    }
    digest_.finalize();
    result_ = digest_.hexDigest();
    return result_;
}

}  // namespace quorin::common::cloud
