/*
 * Reads the service's options from the command line and, with --config, from a file, and turns
 * them into a checked Options value. describeOptions binds most options straight into Options
 * fields. The listen address and port are first read as text, and the timings and signature
 * lifetime are read from the variables map; each is converted afterwards with its own range check.
 * parseOptions stores the command line first and the file second, and only then calls notify, so
 * the bound fields receive their final values. checkOptions then applies the rules that span
 * options, and every rejected input surfaces as a UsageError carrying a message for the user.
 */
#include "service/options.h"

#include <algorithm>
#include <boost/program_options.hpp>
#include <charconv>
#include <thread>

namespace quorin::service {
namespace {

namespace po = boost::program_options;

// Upper bounds for the range checks below, which start at 1 in each case. kMaxTimeoutSeconds
// serves all three timings, and kMaxConnections serves both connection caps.
constexpr unsigned kMaxThreads = 256;
constexpr unsigned kMaxTimeoutSeconds = 3600;
constexpr unsigned kMaxConnections = 1000000;
constexpr unsigned kMaxLifetimeDays = 3650;

// Printed first with --help.
constexpr const char* kUsage =
    "Usage: quorin-cloud-service --data DIR [options]\n"
    "       quorin-cloud-service --publish OUT --data DIR [--file-base-url URL]\n"
    "       quorin-cloud-service --config FILE [options]\n";

// Printed after the usage with --help. The endpoint list is only text and routes nothing.
constexpr const char* kAbout = R"(
Serves Zelto file sets to the cloud bootstrap downloader over HTTPS:
  GET /                                  200 when the service is up
  GET /dl/files?machineid=M&refid=R      the file set R as JSON (HTTP Basic authentication)
  GET /dl/file/<refid>/<name>            one file; Range and If-Range are honoured
  GET /healthz                           200 "ok", for load balancers
  GET /metrics                           counters and gauges for Prometheus
Errors are JSON: {"token": "...", "message": "..."}.
)";

// Printed after the option list with --help, so editing it changes no behaviour. It must be kept
// in step with the options and checks defined here.
constexpr const char* kDetails = R"(
Data folder:
  DIR/<refid>/                 the files of reference id <refid> (letters, digits, '-', '_');
                               every regular file directly in it is listed, by name; symbolic
                               links are followed only while they stay inside DIR; names
                               beginning with '.' (files being written, to be renamed into
                               place) are neither listed nor served
  DIR/<refid>.overrides.json   optional; changes the listing of <refid> per file name:
      { "setup.zip": { "url": "https://cdn.example.com/setup.zip" },
        "broken.bin": { "md5": "00000000000000000000000000000000", "length": 12 },
        "remote.zip": { "url": "https://mirror.example.com/remote.zip",
                        "length": 1048576, "md5": "0123456789abcdef0123456789abcdef" } }
    Each of "url", "md5" and "length" replaces the listed value. A name without a file in
    the set is listed only when all three are given. A change of it makes a new listing.

Connections:
  A connection proves itself by completing a request. Until then (TLS handshake, first request
  header), and again while a next request's header is coming or while it closes, it is
  unproven; it is busy while a request is answered, and in between it waits, kept alive for up
  to --timeout. --max-connections-per-address counts a client address's unproven connections
  only: at that cap a new one closes the address's oldest unproven connection once that has
  been unproven for --proving-time, and while all are younger (customers behind one NAT
  starting at once, more than a busy service handshakes with in a moment) it comes in beyond
  the cap. Kept-alive and busy connections count against --max-connections only. At that cap a
  new connection closes the oldest unproven connection of any address, and only when there is
  none the kept-alive one that has waited longest; when every connection is busy it is refused
  (closed at once). So clients that hold connections without completing requests take room
  only from each other, customers behind one NAT keep their connections between requests
  however many they are, and no answer in progress is cut off. A client that completes one
  cheap request on each connection and then holds it is let go after --timeout, and meanwhile
  its connections, having waited longest, are the first kept-alive ones closed for room: it
  can take room from kept-alive connections that wait, never from answers in progress, and
  each connection costs it a whole handshake and request. IPv6 clients count per /64 network.
  At start the soft limit of open files is raised to the hard limit; every connection may
  hold a file open as well, so the default --max-connections is half of that limit less a
  reserve, and at most 10000. Each open connection takes some 80 KiB of memory for its TLS
  state, so 10000 connections take some 800 MiB.
  /metrics needs no password: it shows counts only (requests by route and status class, bytes,
  connections open, idle, unproven, refused, closed to make room and how many of those were
  kept alive, time-outs, failed handshakes), nothing about the clients or the files. To keep
  it private, put a reverse proxy in front that passes /metrics to the service only for the
  monitoring host.
Configuration file (--config FILE):
  One NAME = VALUE per line, NAME being an option above without "--" (help, version and
  config excepted); "#" starts a comment. Values are checked as on the command line, an unknown name
  is an error, and an option given on the command line wins over the file.

One service serves a data folder: a second one started on it refuses to start. Only once
listening does the service write the CA (--ca-out), the port to --port-file (if given) and
one line "listening on https://ADDR:PORT/" to standard output. The log goes to standard error
as one JSON object per line: for each request {"time","peer","method","target","status",
"bytes","duration_s","completed"}, otherwise {"time","level","message"}. No header is logged,
and of a query only the reference id's value, in every line that names a request. SIGINT and
SIGTERM stop it.
)";

// Values read as text first: lexical conversion would turn "-1" into a large unsigned number.
struct RawValues {
    // Copied into Options unchanged after notify.
    std::string listen;
    // Converted by portNumber.
    std::string port;
};

// The options a configuration file may set too.
po::options_description describeOptions(Options& options, RawValues& raw) {
    // 100 is the line width of the help output.
    po::options_description described("Options", 100);
    // clang-format off
    described.add_options()
        ("data", po::value(&options.data)->value_name("DIR"),
         "folder of the file sets (required)")
        ("listen", po::value(&raw.listen)->value_name("ADDR")->default_value(options.listen),
         "IPv4 or IPv6 address to listen on")
        ("port", po::value(&raw.port)->value_name("N")->default_value("0"),
         "TCP port; 0 picks a free one")
        ("port-file", po::value(&options.portFile)->value_name("FILE"),
         "write the port listened on to FILE")
        ("user", po::value(&options.user)->value_name("NAME")->default_value(options.user),
         "user name of the listing's Basic authentication")
        ("password-file", po::value(&options.passwordFile)->value_name("FILE"),
         "file holding the password: 40 ASCII letters and digits, optionally one line end; "
         "without it /dl/files answers 403 and only files are served")
        ("cert", po::value(&options.certificate)->value_name("FILE"),
         "server certificate chain (PEM); with --key")
        ("key", po::value(&options.key)->value_name("FILE"),
         "private key of --cert (PEM)")
        ("ca-out", po::value(&options.caOut)->value_name("FILE"),
         "without --cert: a CA and a certificate for 127.0.0.1, ::1 and localhost are made at "
         "start (in memory only) and the CA certificate is written to FILE for the "
         "downloader's trusted-roots.pem (default: service-ca.pem beside the data folder)")
        ("file-base-url", po::value(&options.fileBaseUrl)->value_name("URL"),
         "list full file URLs starting with URL (e.g. https://files.example.com) instead of "
         "paths relative to the service")
        ("publish", po::value(&options.publish)->value_name("OUT"),
         "serve nothing: write the file sets as a static tree into OUT for nginx or a CDN "
         "(OUT/listings/<refid>.json, OUT/dl/file/<refid>/<name>; packaging/nginx/) and exit")
        ("signing-key", po::value(&options.signingKey)->value_name("FILE"),
         "Ed25519 private key (PEM, from quorin-stamp keygen) that signs every listing: "
         "/dl/files.sig answers the signature, and --publish writes <refid>.json.sig; the file "
         "must not be readable by others")
        ("signature-lifetime", po::value<unsigned>()->value_name("DAYS")->default_value(30),
         "days a listing's signature holds from the moment it is made; downloaders refuse it "
         "a day after that, so --publish must be run again before then")
        ("digest-cache", po::value(&options.digestCache)->value_name("FILE"),
         "file that keeps the files' digests across restarts (default: DIR.digests beside the "
         "data folder, which itself may be read-only); none: keep none")
        ("threads", po::value(&options.threads)->value_name("N")->default_value(options.threads),
         "threads serving connections (default: the number of processors)")
        ("timeout", po::value<unsigned>()->value_name("SECONDS")->default_value(30),
         "time a client may stay silent between requests and while it reads a response")
        ("header-timeout", po::value<unsigned>()->value_name("SECONDS")->default_value(10),
         "time for the TLS handshake, and for a request header from its first bytes")
        ("max-connections", po::value<unsigned>()->value_name("N"),
         "connections open at most (default: from the open files limit, see below)")
        ("max-connections-per-address",
         po::value(&options.maxConnectionsPerAddress)->value_name("N")
             ->default_value(options.maxConnectionsPerAddress),
         "unproven connections (no request completed yet) at most from one client address "
         "(see below)")
        ("proving-time", po::value<unsigned>()->value_name("SECONDS")->default_value(5),
         "time a connection may stay unproven before its address's cap may close it (see "
         "below)");
    // clang-format on
    return described;
}

// Basic credentials join user and password with ':', so a colon in the user name could not be told
// from the separator. The cast to unsigned char means bytes from 0x80 up are accepted, instead of
// reading as negative and being refused as control characters.
void checkUser(const std::string& user) {
    if (user.empty() || user.find(':') != std::string::npos) {
        throw UsageError("--user must be a non-empty name without ':'");
    }
    for (const char c : user) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            throw UsageError("--user must not contain control characters");
        }
    }
}

// Runs once every field is filled. It covers the rules between options and the ranges of values
// bound straight into Options.
void checkOptions(const Options& options) {
    if (options.data.empty()) {
        throw UsageError("--data DIR is required");
    }
    checkUser(options.user);
    // Either both are given or neither is; one alone is refused.
    if (options.certificate.empty() != options.key.empty()) {
        throw UsageError("--cert and --key go together");
    }
    // The CA file is written only when the service makes its own certificate, so --ca-out beside
    // --cert is refused rather than ignored.
    if (!options.certificate.empty() && !options.caOut.empty()) {
        throw UsageError("--ca-out applies only without --cert");
    }
    if (options.threads == 0 || options.threads > kMaxThreads) {
        throw UsageError("--threads must be between 1 and " + std::to_string(kMaxThreads));
    }
    // Checked only when given; when the option is absent the optional stays empty and no range
    // applies.
    if (options.maxConnections &&
        (*options.maxConnections == 0 || *options.maxConnections > kMaxConnections)) {
        throw UsageError("--max-connections must be between 1 and " +
                         std::to_string(kMaxConnections));
    }
    // No default is left unchecked here: the preset value in Options goes through the same range
    // as a given one.
    if (options.maxConnectionsPerAddress == 0 ||
        options.maxConnectionsPerAddress > kMaxConnections) {
        throw UsageError("--max-connections-per-address must be between 1 and " +
                         std::to_string(kMaxConnections));
    }
    const std::string& base = options.fileBaseUrl;
    // Only a case-sensitive prefix check; the rest of the URL is not parsed.
    if (!base.empty() && !base.starts_with("https://") && !base.starts_with("http://")) {
        throw UsageError("--file-base-url must start with https:// or http://");
    }
}

// Every option passed here (timeout, header-timeout, proving-time) has a default, so values[name]
// always holds a value. Zero is refused outright. A negative input, which lexical conversion turns
// into a large unsigned number, fails the upper bound instead.
unsigned seconds(const po::variables_map& values, const std::string& name) {
    const unsigned value = values[name].as<unsigned>();
    if (value == 0 || value > kMaxTimeoutSeconds) {
        throw UsageError("--" + name + " must be between 1 and " +
                         std::to_string(kMaxTimeoutSeconds));
    }
    return value;
}

unsigned short portNumber(const std::string& text) {
    unsigned value = 0;
    // from_chars on an unsigned type accepts no sign, so "-1" fails with an error at once. "8443x"
    // parses but leaves end short of the text, and "70000" parses but exceeds 65535. The empty
    // check keeps "" from passing as port 0.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535) {
        throw UsageError("--port must be a number from 0 to 65535");
    }
    return static_cast<unsigned short>(value);
}

// The first value stored for an option is kept, so the command line is stored before the
// file and wins over it; defaults count only where neither gives a value.
void storeConfigFile(const std::string& file, const po::options_description& settable,
                     po::variables_map& values) {
    // reading_file derives from po::error, so it must be caught first; otherwise the generic
    // handler would take an unreadable file too.
    try {
        // Only the settable options are described here. So help, version or config in the file,
        // like any unknown name, make parse_config_file throw.
        po::store(po::parse_config_file(file.c_str(), settable), values);
    } catch (const po::reading_file&) {
        throw UsageError("cannot read the configuration file " + file);
    } catch (const po::error& error) {
        throw UsageError(file + ": " + error.what());
    }
}

}  // namespace

// Returns nullopt once help or the version has been written, and a filled Options otherwise. Every
// bad input throws UsageError.
std::optional<Options> parseOptions(int argc, const char* const* argv, std::ostream& help) {
    Options options;
    // Set before describeOptions, which reads it as the default shown for --threads.
    // hardware_concurrency may report 0, hence the floor of 1.
    options.threads = std::max(1U, std::thread::hardware_concurrency());
    RawValues raw;
    // The descriptions keep pointers into options and raw, so both must stay alive until notify
    // has run.
    const po::options_description settable = describeOptions(options, raw);
    po::options_description described("Options", 100);
    // clang-format off
    described.add_options()
        ("help", "show this help and exit")
        ("version", "show the version and exit")
        ("config", po::value<std::string>()->value_name("FILE"),
         "read options from FILE (see below); the command line wins over it");
    // clang-format on
    for (const auto& option : settable.options()) {
        // The descriptions are shared, so the command line accepts every option the file accepts,
        // plus help, version and config.
        described.add(option);
    }
    po::variables_map values;
    try {
        // Unknown options and malformed values throw here and become UsageError with the parser's
        // message.
        po::store(po::command_line_parser(argc, argv).options(described).run(), values);
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }
    // Help is checked before version and before any file is read, so --help still prints even with
    // an unreadable --config. Both outputs go to the given stream.
    if (values.count("help") != 0) {
        help << kUsage << kAbout << '\n' << described << kDetails;
        return std::nullopt;
    }
    if (values.count("version") != 0) {
        help << "quorin-cloud-service " << QUORIN_VERSION << '\n';
        return std::nullopt;
    }
    // Stored after the command line, so an option given in both places keeps the command-line
    // value.
    if (values.count("config") != 0) {
        storeConfigFile(values["config"].as<std::string>(), settable, values);
    }
    try {
        // notify runs only once, after both stores, and writes each bound value into options and
        // raw. Before this call those fields hold only their initial values.
        po::notify(values);
    } catch (const po::error& error) {
        throw UsageError(error.what());
    }
    options.listen = raw.listen;
    // Converted only after notify has filled raw.port from the command line, the file or its
    // default "0".
    options.port = portNumber(raw.port);
    const unsigned timeout = seconds(values, "timeout");
    // Each timing is range-checked by seconds before it becomes a duration.
    options.timeout = std::chrono::seconds(timeout);
    options.headerTimeout = std::chrono::seconds(seconds(values, "header-timeout"));
    options.provingTime = std::chrono::seconds(seconds(values, "proving-time"));
    // Read from the map rather than bound, so it is range-checked here; 0 and anything above
    // kMaxLifetimeDays are refused.
    options.signatureLifetimeDays = values["signature-lifetime"].as<unsigned>();
    if (options.signatureLifetimeDays == 0 || options.signatureLifetimeDays > kMaxLifetimeDays) {
        throw UsageError("--signature-lifetime must be between 1 and " +
                         std::to_string(kMaxLifetimeDays) + " days");
    }
    // Left empty when the option is absent. The help text says the cap then follows from the
    // open-files limit.
    if (values.count("max-connections") != 0) {
        options.maxConnections = values["max-connections"].as<unsigned>();
    }
    // Runs last, because it reads fields filled by notify and by the conversions above.
    checkOptions(options);
    return options;
}

}  // namespace quorin::service
