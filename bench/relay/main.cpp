// A TCP relay on the loopback address that makes a far customer of a near server: every byte is
// delayed by half the asked round trip each way, and an optional bandwidth cap is shared by all
// connections through the relay, one per direction, as one access link would be. It forwards
// bytes only: TLS stays end to end. bench/compare --rtt runs it in front of its servers.

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link_clock.h"
#include "listener.h"
#include "pipe.h"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using quorin::bench::relay::Link;
using quorin::bench::relay::LinkClock;
using quorin::bench::relay::Listener;
using quorin::bench::relay::PipeSettings;

// Printed for --help, and after the message of any UsageError.
constexpr const char* kUsage = R"(usage: latency_relay --rtt MS [--mbit N] [--window KIB] [--queue MS]
                     [--port-file FILE] PORT=HOST:PORT...

Listens on 127.0.0.1:PORT (0: any free port) for each PORT=HOST:PORT and relays every
connection to HOST:PORT (an IP address), adding MS milliseconds to the round trip: data read at
t is written at t + MS/2, each way. The target is connected one round trip after the client,
as a TCP handshake would take. End of stream and resets are passed on after the data before
them.

  --rtt MS        round trip to add (milliseconds, may have a fraction; 0: none)
  --mbit N        cap each direction at N Mbit/s, shared by every connection (default: none)
  --window KIB    bytes a connection may have in flight per direction, as a TCP window
                  (default 4096)
  --queue MS      backlog of the capped link beyond which the relay reads no more (default 20)
  --port-file F   write the listening ports to F, one a line in the order given, once all listen
)";

struct Mapping {
    unsigned short port = 0;
    tcp::endpoint target;
};

// rttMs starts at -1 so that a missing --rtt can be told from --rtt 0. The other defaults apply
// when their option is absent.
struct Options {
    double rttMs = -1;
    double mbit = 0;
    double windowKib = 4096;
    double queueMs = 20;
    std::string portFile;
    std::vector<Mapping> mappings;
};

// main catches it apart from other errors: it prints the usage and exits with 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole text must be read as the number, and the number must not be negative. '12ms' stops at
// 2 of its 4 characters, '-1' is below 0, and text stod cannot read makes it throw. All three end
// in the same UsageError.
double number(const std::string& option, const std::string& text) {
    try {
        std::size_t used = 0;
        const double value = std::stod(text, &used);
        if (used == text.size() && value >= 0) {
            return value;
        }
    } catch (const std::exception&) {
    }
    throw UsageError(option + " takes a number of at least 0, not '" + text + "'");
}

unsigned short portNumber(const std::string& text, const std::string& argument) {
    const double value = number(argument, text);
    // The bound is checked first so that the cast stays in range. A fraction such as 80.5 casts to
    // 80 and then no longer equals the value.
    if (value > 65535 || value != static_cast<double>(static_cast<unsigned>(value))) {
        throw UsageError("no port in '" + argument + "'");
    }
    return static_cast<unsigned short>(value);
}

// rfind takes the last colon, so an IPv6 target keeps its own colons: '8443=::1:443' gives host
// '::1' and port 443. A listen port of 0 is allowed (any free port); a target port of 0 is not.
Mapping mapping(const std::string& argument) {
    const auto equals = argument.find('=');
    const auto colon = argument.rfind(':');
    if (equals == std::string::npos || colon == std::string::npos || colon < equals) {
        throw UsageError("'" + argument + "' is not PORT=HOST:PORT");
    }
    boost::system::error_code error;
    const auto address =
        net::ip::make_address(argument.substr(equals + 1, colon - equals - 1), error);
    if (error) {
        throw UsageError("the target of '" + argument + "' is not an IP address");
    }
    const unsigned short targetPort = portNumber(argument.substr(colon + 1), argument);
    if (targetPort == 0) {
        throw UsageError("the target of '" + argument + "' has port 0");
    }
    return Mapping{portNumber(argument.substr(0, equals), argument),
                   tcp::endpoint(address, targetPort)};
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help wins only if every argument before it parsed, since a bad argument throws as soon
        // as it is met.
        if (argument == "-h" || argument == "--help") {
            return std::nullopt;
        }
        // Anything that does not start with '--' is taken as a mapping, so a stray '-x' fails as a
        // mapping.
        if (argument.rfind("--", 0) != 0) {
            options.mappings.push_back(mapping(argument));
            continue;
        }
        // Each option takes the next argument as its value. When an option is repeated, the last
        // value is kept.
        if (i + 1 == arguments.size()) {
            throw UsageError(argument + " needs a value");
        }
        const std::string& value = arguments[++i];
        if (argument == "--rtt") {
            options.rttMs = number(argument, value);
        } else if (argument == "--mbit") {
            options.mbit = number(argument, value);
        } else if (argument == "--window") {
            options.windowKib = number(argument, value);
        } else if (argument == "--queue") {
            options.queueMs = number(argument, value);
        } else if (argument == "--port-file") {
            options.portFile = value;
        } else {
            throw UsageError("unknown option " + argument);
        }
    }
    if (options.rttMs < 0) {
        throw UsageError("--rtt is missing");
    }
    if (options.mappings.empty()) {
        throw UsageError("no PORT=HOST:PORT to relay");
    }
    // With a window of 0 bytes, no read could ever start: the window would be full from the
    // outset.
    if (options.windowKib < 1) {
        throw UsageError("--window must be at least 1 KiB");
    }
    return options;
}

// Truncates to whole nanoseconds: 0.5 ms gives 500000 ns.
std::chrono::nanoseconds milliseconds(double value) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(value * 1e6));
}

// Many connections at once must not run out of descriptors.
void raiseOpenFilesLimit() {
    rlimit limit{};
    // Only the soft limit is raised, up to the hard one. A failure is ignored, and the relay runs
    // with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Ports appear in the order of the mappings, so line n of the file belongs to the n-th
// PORT=HOST:PORT.
void writePorts(const std::string& path, const std::vector<std::unique_ptr<Listener>>& listeners) {
    // Written whole, then renamed: a reader never sees half of it.
    const std::string partial = path + ".part";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (const auto& listener : listeners) {
            out << listener->port() << "\n";
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + partial);
        }
    }
    // Renaming replaces any older file at path in one step. A failure throws, and main exits with
    // 1.
    std::filesystem::rename(partial, path);
}

int serve(const Options& options) {
    raiseOpenFilesLimit();
    // Concurrency hint 1: io.run() is called from this thread only, so the shared Link and every
    // pipe are touched by one thread and need no locks.
    net::io_context io(1);
    // Both directions get the same cap. --mbit 0 gives 0 bits per second, which LinkClock takes as
    // no cap.
    Link link{LinkClock(options.mbit * 1e6), LinkClock(options.mbit * 1e6)};
    PipeSettings settings;
    // Half the round trip goes each way: --rtt 30 delays each direction by 15 ms.
    settings.delay = milliseconds(options.rttMs / 2);
    // The default of 4096 KiB comes to 4194304 bytes.
    settings.window = static_cast<std::size_t>(options.windowKib * 1024);
    settings.linkQueue = milliseconds(options.queueMs);
    std::vector<std::unique_ptr<Listener>> listeners;
    for (const Mapping& each : options.mappings) {
        listeners.push_back(std::make_unique<Listener>(
            io, tcp::endpoint(net::ip::address_v4::loopback(), each.port), each.target, link,
            settings));
        listeners.back()->start();
        std::cout << "latency_relay: 127.0.0.1:" << listeners.back()->port() << " -> "
                  << each.target << "\n";
    }
    std::cout << "latency_relay: round trip +" << options.rttMs << " ms, "
              << (options.mbit > 0 ? std::to_string(options.mbit) + " Mbit/s each way, shared"
                                   : std::string("no bandwidth cap"))
              << std::endl;
    // The file is written after the loop, when every listener is bound, so its appearance tells a
    // reader that all ports are ready.
    if (!options.portFile.empty()) {
        writePorts(options.portFile, listeners);
    }
    net::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping io makes run return, and serve returns 0, leaving open connections as they are.
    signals.async_wait([&io](boost::system::error_code, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace

// Exit codes: 0 after help or a stop by signal, 2 for a bad command line, and 1 for any other
// exception, such as a port that cannot be bound.
int main(int argc, char** argv) {
    try {
        const std::optional<Options> options = parse(argc, argv);
        if (!options) {
            std::cout << kUsage;
            return 0;
        }
        return serve(*options);
    } catch (const UsageError& error) {
        std::cerr << "latency_relay: " << error.what() << "\n\n" << kUsage;
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "latency_relay: " << error.what() << "\n";
        return 1;
    }
}
