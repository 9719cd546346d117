#pragma once

// A Beast body that sends a window of an open file, read in pieces as the connection takes
// them: a response never holds more than one piece of a file in memory, whatever its size.

#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "service/unique_fd.h"

namespace quorin::service {

struct FileBody {
    // Bytes read from the file per piece.
    static constexpr std::size_t kPieceSize = 64 * 1024;

    struct value_type {
        UniqueFd fd;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
    };

    static std::uint64_t size(const value_type& body) { return body.length; }

    class writer {
      public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(boost::beast::error_code& error) { error = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& error) {
            error = {};
            const std::uint64_t remaining = body_.length - sent_;
            if (remaining == 0) {
                return boost::none;
            }
            const auto want =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kPieceSize));
            if (!piece_) {
                // No larger than the file needs, and not zeroed: pread fills what is sent.
                piece_ = std::make_unique_for_overwrite<char[]>(want);
            }
            const ssize_t got = readPiece(want);
            if (got <= 0) {
                // The file shrank or failed under us: end the connection rather than send a
                // response shorter than its announced length.
                error = got < 0 ? boost::beast::error_code(errno, boost::system::generic_category())
                                : boost::beast::error_code(EIO, boost::system::generic_category());
                return boost::none;
            }
            sent_ += static_cast<std::uint64_t>(got);
            return {{const_buffers_type(piece_.get(), static_cast<std::size_t>(got)),
                     sent_ < body_.length}};
        }

      private:
        ssize_t readPiece(std::size_t want) {
            for (;;) {
                const ssize_t got = ::pread(body_.fd.get(), piece_.get(), want,
                                            static_cast<off_t>(body_.offset + sent_));
                if (got >= 0 || errno != EINTR) {
                    return got;
                }
            }
        }

        value_type& body_;
        std::unique_ptr<char[]> piece_;
        std::uint64_t sent_ = 0;
    };
};

}  // namespace quorin::service
