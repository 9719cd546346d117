#pragma once

// MD5 (and on request SHA-256) of a stream of bytes, computed on a thread of its own, so that the thread receiving a
// download writes the next bytes while the previous ones are digested.
//
// The bytes travel in blocks from a small pool: the writer takes a free block (acquire), fills
// it, and submits it; the digest thread digests blocks in the order submitted and gives them
// back. The pool bounds the memory and the queue: a writer waits only when every block is still
// waiting to be digested. The thread is started with the first block; a stream that never fills
// a block (a small file) is digested on the calling thread in finish(), with no thread at all.
//
// One writer thread; acquire, submit and finish must not be called concurrently.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/md5_digest.h"

namespace quorin::common::cloud {

class BackgroundDigest {
public:
    struct Block {
        std::vector<char> bytes;  // capacity blockSize; size() is the part in use
    };

    BackgroundDigest(std::size_t blockSize, std::size_t blockCount);
    // Stops the thread without finishing the digest.
    ~BackgroundDigest();
    BackgroundDigest(const BackgroundDigest&) = delete;
    BackgroundDigest& operator=(const BackgroundDigest&) = delete;

    // A free, empty block; waits while all are queued for the digest.
    Block* acquire();
    // Has the thread compute the SHA-256 of the same bytes too. Call before the first submit.
    void withSha256() { digest_.withSha256(); }
    // Queues a block taken with acquire(); its bytes are digested after those submitted before.
    void submit(Block* block);
    // Digests `block` on the calling thread after every queued one, then completes the digest
    // and returns its 32 lower-case hex digits. `block` may be null. Later calls return the same.
    std::string finish(Block* block);
    // After finish(): the SHA-256's 64 lower-case hex digits; empty without withSha256().
    std::string sha256() const { return digest_.hexSha256(); }

private:
    void run();
    void startThread();

    const std::size_t blockSize_;
    std::vector<std::unique_ptr<Block>> blocks_;
    Md5Digest digest_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Block*> free_;
    std::deque<Block*> queued_;
    bool digesting_ = false;  // the thread holds a block it is digesting
    bool stopping_ = false;
    std::thread thread_;
    std::string result_;
};

}  // namespace quorin::common::cloud
