#pragma once

// The command line of quorin-cloud-service, and its configuration file.

#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

namespace quorin::service {

// A command line that cannot be used; the message says what is wrong with it.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Paths are kept as given; they become std::filesystem::path where they are used.
struct Options {
    std::string data;
    std::string listen = "127.0.0.1";
    unsigned short port = 0;
    std::string portFile;  // empty: none
    std::string user = "admin";
    std::string passwordFile;  // empty: the listing is refused
    std::string certificate;   // empty: make a local CA and certificate
    std::string key;
    std::string caOut;        // empty: <data>/../service-ca.pem
    std::string fileBaseUrl;  // empty: list relative file paths
    std::string publish;      // not empty: write the static tree there and exit (publisher.h)
    std::string signingKey;   // empty: listings are not signed
    unsigned signatureLifetimeDays = 30;
    std::string digestCache;  // empty: <data>.digests beside the data folder; "none": none
    unsigned threads = 1;
    std::chrono::seconds timeout{30};
    std::chrono::seconds headerTimeout{10};
    std::optional<unsigned> maxConnections;  // empty: derived from the file descriptor limit
    unsigned maxConnectionsPerAddress = 64;
    std::chrono::seconds provingTime{5};
};

// The options of `argv` and of the file that --config names (NAME = VALUE lines with the
// command line's option names; an option on the command line wins over the file), or empty when
// --help or --version was asked for (the answer is then written to `help`). Throws UsageError,
// also for an unreadable file or an unknown name in it.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::ostream& help);

}  // namespace quorin::service
