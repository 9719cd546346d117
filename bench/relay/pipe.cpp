/*
 * Two loops share a queue of chunks, each stamped with the time it falls due. readMore and onRead
 * fill the queue, pacing themselves by the window and the link's backlog. writeDue and onWritten
 * write what has fallen due and turn it into acknowledgements that free the window one delay
 * later. reading_ and writing_ keep at most one operation of each loop pending, and every async
 * handler holds keepAlive().
 */
#include "pipe.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <utility>

namespace quorin::bench::relay {

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;
// Chunks gathered into one write: whatever fell due together goes in one system call.
constexpr std::size_t kGatherChunks = 32;

}  // namespace

Pipe::Pipe(boost::asio::io_context& io, boost::asio::ip::tcp::socket& from,
           boost::asio::ip::tcp::socket& to, LinkClock& link, const PipeSettings& settings,
           PipeOwner& owner)
    : from_(from), to_(to), link_(link), settings_(settings), owner_(owner), readTimer_(io),
      writeTimer_(io) {}

void Pipe::startReading(Clock::time_point notBefore) {
    notBefore_ = notBefore;
    readMore();
}

void Pipe::startWriting() {
    writable_ = true;
    writeDue();
}

void Pipe::stop() {
    stopped_ = true;
    readTimer_.cancel();
    writeTimer_.cancel();
}

// Acknowledgements are queued in due order, so the scan stops at the first one still ahead.
void Pipe::takeAcknowledgements(Clock::time_point now) {
    while (!acknowledgements_.empty() && acknowledgements_.front().due <= now) {
        inFlight_ -= acknowledgements_.front().bytes;
        acknowledgements_.pop_front();
    }
}

void Pipe::readMore() {
    if (stopped_ || ended_ || reading_) {
        return;
    }
    const auto now = Clock::now();
    takeAcknowledgements(now);
    Clock::time_point wake = now;
    if (inFlight_ >= settings_.window) {
        // The window is full of bytes that are still queued or being written; onWritten calls
        // readMore again once some are written.
        if (acknowledgements_.empty()) {
            waitingForWriter_ = true;
            return;
        }
        wake = acknowledgements_.front().due;
    } else if (const auto backlog = link_.backlog(now); backlog > settings_.linkQueue) {
        wake = now + (backlog - settings_.linkQueue);
    }
    reading_ = true;
    if (wake > now) {
        readTimer_.expires_at(wake);
        readTimer_.async_wait([this, life = owner_.keepAlive()](boost::system::error_code) {
            reading_ = false;
            readMore();
        });
        return;
    }
    // A full window always sets a later wake above, so here inFlight_ < window and the buffer is
    // never empty. Its size keeps inFlight_ within the window.
    std::vector<char> buffer(std::min(kChunkBytes, settings_.window - inFlight_));
    auto target = boost::asio::buffer(buffer);
    from_.async_read_some(target, [this, life = owner_.keepAlive(), buffer = std::move(buffer)](
                                      boost::system::error_code error, std::size_t count) mutable {
        reading_ = false;
        onRead(error, count, std::move(buffer));
    });
}

Clock::time_point Pipe::nextDue(Clock::time_point now, std::size_t bytes) {
    const auto left = link_.send(bytes, now);
    // The maximum keeps due times from going backwards, so the queue stays in due order, which
    // writeDue relies on. With an idle link and a 15 ms delay, a chunk read at t is due at t + 15
    // ms, unless notBefore_ is later.
    lastDue_ = std::max({lastDue_, left + settings_.delay, notBefore_ + settings_.delay});
    return lastDue_;
}

void Pipe::onRead(boost::system::error_code error, std::size_t count, std::vector<char> buffer) {
    if (stopped_) {
        return;
    }
    const auto now = Clock::now();
    if (error == boost::asio::error::eof) {
        ended_ = true;
        // The end marker goes through nextDue too, so it falls due no earlier than the data before
        // it.
        queue_.push_back(Chunk{nextDue(now, 0), {}});
        writeDue();
        return;
    }
    if (error) {
        owner_.fail();
        return;
    }
    buffer.resize(count);
    inFlight_ += count;
    queue_.push_back(Chunk{nextDue(now, count), std::move(buffer)});
    writeDue();
    readMore();
}

void Pipe::writeDue() {
    if (stopped_ || !writable_ || writing_ || queue_.empty()) {
        return;
    }
    const auto now = Clock::now();
    if (queue_.front().due > now) {
        writing_ = true;
        writeTimer_.expires_at(queue_.front().due);
        writeTimer_.async_wait([this, life = owner_.keepAlive()](boost::system::error_code) {
            writing_ = false;
            writeDue();
        });
        return;
    }
    // The queue is in order and gathering stops at the marker, so all earlier data has been
    // written before the send side is shut.
    if (queue_.front().bytes.empty()) {
        boost::system::error_code ignored;
        to_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        queue_.pop_front();
        return;
    }
    // gather_ points into the bytes of queued chunks. Reads only append to queue_, and writing_
    // keeps writeDue from clearing gather_ or popping chunks until the write completes.
    gather_.clear();
    for (const Chunk& chunk : queue_) {
        if (chunk.due > now || chunk.bytes.empty() || gather_.size() == kGatherChunks) {
            break;
        }
        gather_.push_back(boost::asio::buffer(chunk.bytes));
    }
    writing_ = true;
    boost::asio::async_write(
        to_, gather_,
        [this, life = owner_.keepAlive(), chunks = gather_.size()](boost::system::error_code error,
                                                                  std::size_t) {
            writing_ = false;
            onWritten(error, chunks);
        });
}

void Pipe::onWritten(boost::system::error_code error, std::size_t chunks) {
    if (stopped_) {
        return;
    }
    if (error) {
        owner_.fail();
        return;
    }
    const auto now = Clock::now();
    // The written chunks are the first `chunks` in the queue, since nothing pops meanwhile. A
    // chunk written late counts from now, so its bytes return one delay after the write.
    for (std::size_t i = 0; i < chunks; ++i) {
        const Chunk& chunk = queue_.front();
        acknowledgements_.push_back(
            Acknowledgement{std::max(now, chunk.due) + settings_.delay, chunk.bytes.size()});
        queue_.pop_front();
    }
    if (waitingForWriter_) {
        waitingForWriter_ = false;
        readMore();
    }
    writeDue();
}

}  // namespace quorin::bench::relay
