// quorin-cloud-service: the reference cloud service that serves Zelto file sets to the
// downloader. See --help, or service/options.cpp, for what it does and how it is set up.

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include "service/access_log.h"
#include "service/basic_auth.h"
#include "service/connection_registry.h"
#include "service/data_folder_lock.h"
#include "service/file_sets.h"
#include "service/listing_signer.h"
#include "service/metrics.h"
#include "service/names.h"
#include "service/options.h"
#include "service/publisher.h"
#include "service/request_handler.h"
#include "service/server.h"
#include "service/tls_identity.h"

namespace {

namespace net = boost::asio;
namespace fs = std::filesystem;
using namespace quorin::service;

// Written under a temporary name in the same folder and renamed, so a reader never sees half a
// file, and a start that fails leaves the file of the service running before it as it was.
void writeFileAtomically(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.string() + ".tmp" + std::to_string(::getpid());
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out.flush()) {
                throw std::runtime_error("cannot write " + temporary.string());
            }
        }
        fs::rename(temporary, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

// Raises the soft limit of open files to the hard one and returns the limit now in force. Each
// connection costs a descriptor, and with the usual soft limit of 1024 a few hundred idle
// clients would be enough to lock everybody else out.
std::uint64_t raiseOpenFilesLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        logMessage("cannot read the open files limit: " + std::string(std::strerror(errno)),
                   LogLevel::Warning);
        return 1024;
    }
    const rlim_t before = limit.rlim_cur;
    // An unlimited hard limit is not a value the kernel takes for open files.
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    if (before != RLIM_INFINITY && before < wanted) {
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            logMessage("cannot raise the open files limit from " + std::to_string(before) + ": " +
                           std::strerror(errno),
                       LogLevel::Warning);
            limit.rlim_cur = before;
        }
    }
    const std::uint64_t now =
        limit.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : std::uint64_t{limit.rlim_cur};
    logMessage("open files limit " + std::to_string(now) +
               (now != before ? " (raised from " + std::to_string(before) + ")" : ""));
    return now;
}

ConnectionLimits connectionLimits(const Options& options, std::uint64_t openFilesLimit) {
    const std::size_t fitting = connectionCapFor(openFilesLimit);
    ConnectionLimits limits{options.maxConnections.value_or(fitting),
                            options.maxConnectionsPerAddress, options.provingTime};
    if (limits.total > fitting) {
        logMessage("--max-connections " + std::to_string(limits.total) + " is above the " +
                       std::to_string(fitting) + " that " + std::to_string(openFilesLimit) +
                       " open files allow: files may then fail to open under load",
                   LogLevel::Warning);
    }
    logMessage("at most " + std::to_string(limits.total) + " connections, " +
               std::to_string(limits.perClient) + " unproven per client address");
    return limits;
}

std::optional<BasicAuth> makeAuth(const Options& options) {
    if (options.passwordFile.empty()) {
        logMessage("no --password-file: /dl/files is refused, files are still served",
                   LogLevel::Warning);
        return std::nullopt;
    }
    std::string password = readPasswordFile(options.passwordFile);
    BasicAuth auth(options.user, password);
    OPENSSL_cleanse(password.data(), password.size());
    return auth;
}

std::optional<ListingSigner> makeSigner(const Options& options) {
    if (options.signingKey.empty()) {
        return std::nullopt;
    }
    ListingSigner signer = ListingSigner::fromFile(
        options.signingKey, std::chrono::days(options.signatureLifetimeDays));
    // Both forms of the key, so a maker can match it by eye with what quorin-stamp printed.
    logMessage("listings are signed with key id " + signer.keyId() + ", public key " +
               signer.publicKeyText() + ", each signature holding " +
               std::to_string(options.signatureLifetimeDays) + " days");
    return signer;
}

const ListingSigner* pointerTo(const std::optional<ListingSigner>& signer) {
    return signer ? &*signer : nullptr;
}

// Addresses besides the loopback ones that the made-up certificate must name.
std::vector<std::string> certificateAddresses(const net::ip::address& listen) {
    if (listen.is_unspecified() || listen.is_loopback()) {
        return {};
    }
    return {listen.to_string()};
}

// Returns the certificate of a CA made for this run, which clients need; nothing when the
// certificate is given.
std::optional<std::string> setUpTls(net::ssl::context& tls, const Options& options,
                                    const net::ip::address& listen) {
    tls.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                    net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                    net::ssl::context::no_tlsv1_1);
    // A connection waiting for its next request then holds no OpenSSL record buffers, which
    // counts when thousands of connections wait.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    if (!options.certificate.empty()) {
        tls.use_certificate_chain_file(options.certificate);
        tls.use_private_key_file(options.key, net::ssl::context::pem);
        return std::nullopt;
    }
    const TlsIdentity identity = makeLocalIdentity(certificateAddresses(listen));
    tls.use_certificate_chain(net::buffer(identity.certificatePem));
    tls.use_private_key(net::buffer(identity.privateKeyPem), net::ssl::context::pem);
    return identity.caCertificatePem;
}

void writeCaCertificate(const Options& options, const FileSets& fileSets, const std::string& pem) {
    const fs::path caOut = options.caOut.empty() ? fileSets.root().parent_path() / "service-ca.pem"
                                                 : fs::path(options.caOut);
    writeFileAtomically(caOut, pem);
    logMessage("CA certificate written to " + caOut.string());
}

// The endpoint as a message names it: 127.0.0.1:8443, [::1]:8443.
std::string endpointText(const net::ip::address& address, unsigned short port) {
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(port);
}

// Beside the data folder by default rather than in it: the service may only read the data
// folder. Inside it the file would be served, and every write of it read again.
std::optional<fs::path> digestCacheFile(const Options& options) {
    std::error_code error;
    const fs::path data = fs::canonical(options.data, error);
    if (options.digestCache == "none" || error) {
        return std::nullopt;  // without a data folder FileSets says what is wrong
    }
    if (options.digestCache.empty()) {
        if (!data.has_filename()) {
            return std::nullopt;  // "/" has nothing beside it
        }
        return data.parent_path() / (data.filename().string() + ".digests");
    }
    const fs::path file = fs::weakly_canonical(options.digestCache, error);
    if (!error && isAtOrBelow(data, file)) {
        throw UsageError("--digest-cache must lie outside the data folder");
    }
    return fs::path(options.digestCache);
}

std::optional<DataFolderLock> lockDataFolder(const fs::path& data) {
    std::error_code error;
    const fs::path folder = fs::canonical(data, error);
    if (error || !fs::is_directory(folder, error)) {
        return std::nullopt;  // FileSets says what is wrong
    }
    return std::optional<DataFolderLock>(std::in_place, folder);
}

// With a `signer` the listings the service answers are signed (a publish signs its own).
FileSetsSettings fileSetsSettings(const Options& options, const ListingSigner* signer) {
    FileSetsSettings settings;
    settings.digests.cacheFile = digestCacheFile(options);
    settings.listings.patience = options.timeout;
    settings.listings.signer = signer;
    return settings;
}

std::string baseUrl(const net::ip::address& address, unsigned short port) {
    return "https://" + endpointText(address, port) + "/";
}

int serve(const Options& options) {
    boost::system::error_code addressError;
    const net::ip::address address = net::ip::make_address(options.listen, addressError);
    if (addressError) {
        throw UsageError("--listen " + options.listen + " is not an IP address");
    }
    const ConnectionLimits limits = connectionLimits(options, raiseOpenFilesLimit());
    // Taken first and let go last: whatever this service writes, it writes holding the lock.
    const std::optional<DataFolderLock> dataFolderLock = lockDataFolder(options.data);
    const std::optional<ListingSigner> signer = makeSigner(options);
    FileSets fileSets(options.data, options.fileBaseUrl,
                      fileSetsSettings(options, pointerTo(signer)));
    Metrics metrics;
    const RequestHandler handler(fileSets, makeAuth(options), &metrics);
    net::ssl::context tls(net::ssl::context::tls_server);
    const std::optional<std::string> caCertificate = setUpTls(tls, options, address);

    // Files are written only once the port is the service's own: a start that cannot listen
    // must not replace the files of the service that listens there.
    std::optional<Server> server;
    try {
        server.emplace(
            ServerSettings{address, options.port, options.threads,
                           SessionTimeouts{options.headerTimeout, options.timeout}, limits},
            tls, handler, metrics);
    } catch (const boost::system::system_error& error) {
        throw std::runtime_error("cannot listen on " + endpointText(address, options.port) + ": " +
                                 error.code().message());
    }
    if (caCertificate) {
        writeCaCertificate(options, fileSets, *caCertificate);
    }
    if (!options.portFile.empty()) {
        writeFileAtomically(options.portFile, std::to_string(server->port()) + "\n");
    }
    // Only once the service can start: reading every file is not worth it for a service that
    // cannot.
    fileSets.keepDigestsCurrent();
    const std::string url = baseUrl(address, server->port());
    logMessage("serving " + fileSets.root().string() + " on " + url + " with " +
               std::to_string(options.threads) + " threads");
    std::cout << "listening on " << url << std::endl;
    server->run();
    // Listings still waiting for digests hold connections of the server's: they go first.
    fileSets.stop();
    logMessage("stopped");
    return 0;
}

int publish(const Options& options) {
    // The service's digest cache spares a republish of large sets reading every file again,
    // when the publisher runs as the service's user (only then is the file believed). It is
    // only read: a publish run as another user (root) must not leave the service a file it may
    // not believe or replace.
    FileSetsSettings settings = fileSetsSettings(options, nullptr);
    settings.digests.saveCache = false;
    FileSets fileSets(options.data, options.fileBaseUrl, settings);
    const std::optional<ListingSigner> signer = makeSigner(options);
    const PublishReport report = Publisher(fileSets, options.publish, pointerTo(signer)).publish();
    for (const PublishedSet& set : report.sets) {
        std::cout << "published " << set.refid << ": " << set.files() << " files, " << set.bytes
                  << " bytes (" << set.linked << " linked, " << set.copied << " copied, "
                  << set.kept << " kept)\n";
    }
    std::cout << "removed " << report.removed << " stale entries from " << options.publish
              << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A client that goes away must not end the process; writes report the error instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const auto options = parseOptions(argc, argv, std::cout);
        if (!options) {
            return 0;
        }
        return options->publish.empty() ? serve(*options) : publish(*options);
    } catch (const UsageError& error) {
        std::cerr << "quorin-cloud-service: " << error.what() << "\nTry --help.\n";
        return 2;
    } catch (const std::exception& error) {
        std::cerr << "quorin-cloud-service: " << error.what() << "\n";
        return 1;
    }
}
