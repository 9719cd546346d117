#pragma once

// One direction of one relayed connection. Bytes read at t leave the link (LinkClock) and are
// written at that moment plus the one-way delay; the pipe keeps reading meanwhile, so a
// connection carries a window's worth per round trip, not one chunk. Written bytes count
// against the window for one more one-way delay, the time their acknowledgement would take to
// come back, so a connection's throughput stays at most window / round trip as over TCP. An
// end of stream is passed on (half-close) after the data before it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "link_clock.h"

namespace quorin::bench::relay {

struct PipeSettings {
    Clock::duration delay{};              // one way
    std::size_t window = 4 << 20;         // bytes a connection has in flight per direction
    Clock::duration linkQueue{};          // backlog of the link beyond which no more is read
};

// What a pipe needs of the connection that owns it.
class PipeOwner {
public:
    virtual ~PipeOwner() = default;
    // Kept by every pending operation, so that the owner outlives it.
    virtual std::shared_ptr<void> keepAlive() = 0;
    // A socket failed (reset, refused write): the whole connection goes.
    virtual void fail() = 0;
};

class Pipe {
public:
    Pipe(boost::asio::io_context& io, boost::asio::ip::tcp::socket& from,
         boost::asio::ip::tcp::socket& to, LinkClock& link, const PipeSettings& settings,
         PipeOwner& owner);
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    // Reads from `from`; nothing read is written before `notBefore` plus the delay.
    void startReading(Clock::time_point notBefore);
    // Writes to `to` from now on (it is connected).
    void startWriting();
    void stop();

private:
    struct Chunk {
        Clock::time_point due;
        std::vector<char> bytes;  // empty: the end of the stream
    };
    struct Acknowledgement {
        Clock::time_point due;
        std::size_t bytes;
    };

    void readMore();
    void onRead(boost::system::error_code error, std::size_t count, std::vector<char> buffer);
    Clock::time_point nextDue(Clock::time_point now, std::size_t bytes);
    void takeAcknowledgements(Clock::time_point now);
    void writeDue();
    void onWritten(boost::system::error_code error, std::size_t chunks);

    boost::asio::ip::tcp::socket& from_;
    boost::asio::ip::tcp::socket& to_;
    LinkClock& link_;
    const PipeSettings settings_;
    PipeOwner& owner_;
    boost::asio::steady_timer readTimer_;
    boost::asio::steady_timer writeTimer_;
    Clock::time_point notBefore_{};
    Clock::time_point lastDue_{};
    std::deque<Chunk> queue_;
    std::deque<Acknowledgement> acknowledgements_;
    std::vector<boost::asio::const_buffer> gather_;
    std::size_t inFlight_ = 0;
    bool stopped_ = false;
    bool reading_ = false;           // a read or a wait before one is pending
    bool waitingForWriter_ = false;  // the window is full of bytes not yet written
    bool writable_ = false;
    bool writing_ = false;           // a write or a wait before one is pending
    bool ended_ = false;             // the end of the stream was read
};

}  // namespace quorin::bench::relay
