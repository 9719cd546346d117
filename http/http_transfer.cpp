#include "http/http_transfer.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <locale>
#include <sstream>
#include <vector>

#include "http/curl_environment.h"
#include "http/proxy_discovery.h"
#include "http/transfer_failure.h"
#include "http/root_certificates.h"
#include "platform/narrow_file_name.h"
#include "platform/utf8_path.h"
#include "support/logging.h"

namespace quorin::common::cloud {
namespace {

// The value of an Authorization or Proxy-Authorization line is left out of the trace, so that no
// credential reaches the log.
std::string withoutCredentials(const std::string& headers) {
    std::string result;
    std::size_t start = 0;
    while (start < headers.size()) {
        std::size_t end = headers.find('\n', start);
        end = end == std::string::npos ? headers.size() : end + 1;
        const std::string line = headers.substr(start, end - start);
        const std::size_t colon = line.find(':');
        const std::string name = colon == std::string::npos ? std::string() : line.substr(0, colon);
        if (boost::algorithm::iequals(name, "Authorization") ||
            boost::algorithm::iequals(name, "Proxy-Authorization")) {
            const std::size_t lineEnd = line.find_last_not_of("\r\n") + 1;
            result += name + ":" + line.substr(lineEnd);
        } else {
            result += line;
        }
        start = end;
    }
    return result;
}

constexpr long kMostRedirects = 10;

bool isHttpsUrl(const std::string& url) {
    return boost::algorithm::istarts_with(url, "https://");
}

// URLs come from a listing on the network and from the Location of redirects: only the web's
// own protocols may be spoken, so that none reads a local file or reaches some other service,
// and a request that began on HTTPS never goes on in plain text.
void restrictProtocols(CURL* handle, const std::string& url) {
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, isHttpsUrl(url) ? "https" : "http,https");
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMostRedirects);
}

}  // namespace

HttpTransfer::HttpTransfer(CURL* handle, std::string baseUrl, std::shared_ptr<HttpRequest> request)
    : handle_(handle),
      baseUrl_(std::move(baseUrl)),
      request_(std::move(request)),
      handler_(request_->handler) {
    prepareCaBundle();
}

HttpTransfer::~HttpTransfer() {
    if (handle_ != nullptr) {
        curl_easy_reset(handle_);
    }
    curl_slist_free_all(headerList_);
}

template <typename Callback>
auto HttpTransfer::guarded(Callback&& callback, decltype(callback()) onException) noexcept {
    try {
        return callback();
    } catch (...) {
        if (!pendingException_) {
            pendingException_ = std::current_exception();
        }
        return onException;
    }
}

void HttpTransfer::run(const boost::shared_ptr<HttpCredential>& defaultCredential) {
    prepare(defaultCredential);
    LOG_AT(DEBUG) << "Sending HTTP request...";
    end(curl_easy_perform(handle_));
}

void HttpTransfer::prepare(const boost::shared_ptr<HttpCredential>& defaultCredential,
                           Driver driver) {
    LOG_AT(DEBUG) << "Initiating HTTP request...";
    if (handle_ != nullptr) {
        curl_easy_reset(handle_);
    }
    setCallbackOptions();
    setConnectionOptions(driver);
    if (request_->authenticate) {
        setCredentialOptions(defaultCredential);
    }
    if (!request_->cookie.empty()) {
        LOG_AT(DEBUG) << "Setting cookie: " << request_->cookie;
        curl_easy_setopt(handle_, CURLOPT_COOKIE, request_->cookie.c_str());
    }
    const std::string url = prepareMethod(baseUrl_ + request_->path);
    if (headerList_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headerList_);
    }
    if (request_->resume) {
        LOG_AT(DEBUG) << "Setting resume from: " << request_->resumeFrom;
        curl_easy_setopt(handle_, CURLOPT_RESUME_FROM_LARGE,
                         static_cast<curl_off_t>(request_->resumeFrom));
    }
    restrictProtocols(handle_, url);
    setProxyOption(url);
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
}

void HttpTransfer::end(CURLcode result) {
    if (pendingException_) {
        std::rethrow_exception(pendingException_);
    }
    finish(result);
}

void HttpTransfer::setCallbackOptions() {
    curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, &HttpTransfer::onProgress);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &HttpTransfer::onBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &HttpTransfer::onHeaderLine);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle_, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(handle_, CURLOPT_DEBUGFUNCTION, &HttpTransfer::onTrace);
    curl_easy_setopt(handle_, CURLOPT_DEBUGDATA, this);
    const std::string bundle = caBundlePath();
    if (!bundle.empty()) {
        std::error_code error;
        const std::filesystem::path bundleFile = platform::pathFromUtf8(bundle);
        // libcurl opens the file by a narrow name, which on Windows is not UTF-8.
        const std::string curlName = platform::narrowFileName(bundleFile);
        if (std::filesystem::exists(bundleFile, error) && !curlName.empty()) {
            curl_easy_setopt(handle_, CURLOPT_CAINFO, curlName.c_str());
        } else {
            LOG_AT(WARNING) << "HTTP cacerts file not found";
        }
    }
    // Schannel (Windows) fails a certificate whose revocation cannot be checked: one of a private
    // certificate authority without a revocation list, or any while the list's server cannot be
    // reached. Those are let through as OpenSSL lets them through; a certificate found revoked
    // still fails, and the chain is verified as always, during the handshake, before a request
    // and its credentials are sent. Other TLS back ends ignore the option.
    curl_easy_setopt(handle_, CURLOPT_SSL_OPTIONS,
                     static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    // A stalled transfer must end in an error the caller can retry, not hang the download.
    const TransferLimits limits = transferLimits();
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    // Time-outs must not use signals in a program with threads.
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

void HttpTransfer::setConnectionOptions(Driver driver) {
    if (driver == Driver::Easy) {
        // Callers of a single transfer read its status line as "version code reason", which
        // HTTP/2 does not send: they speak 1.1.
        curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (CURLSH* share = sharedCurlState()) {
            curl_easy_setopt(handle_, CURLOPT_SHARE, share);
        }
        return;
    }
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    const bool http2 = version != nullptr && (version->features & CURL_VERSION_HTTP2) != 0;
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION,
                     static_cast<long>(http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle_, CURLOPT_PIPEWAIT, 1L);
    if (CURLSH* share = sessionSharedCurlState()) {
        curl_easy_setopt(handle_, CURLOPT_SHARE, share);
    }
}

void HttpTransfer::setCredentialOptions(const boost::shared_ptr<HttpCredential>& defaultCredential) {
    LOG_AT(DEBUG) << "Authenticating HTTP  request...";
    boost::shared_ptr<HttpCredential> credential = request_->credential;
    if (!credential) {
        LOG_AT(DEBUG) << "Using the default credential";
        credential = defaultCredential;
    }
    if (!credential) {
        return;
    }
    LOG_AT(DEBUG) << "Using credential: " << credential->userName();
    curl_easy_setopt(handle_, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    // libcurl copies the text; the local copy is wiped by going out of scope.
    const std::string userPassword = credential->userPassword();
    curl_easy_setopt(handle_, CURLOPT_USERPWD, userPassword.c_str());
}

std::string HttpTransfer::prepareMethod(std::string url) {
    if (request_->method == HttpRequest::Get) {
        LOG_AT(DEBUG) << "Using HTTP GET";
        direction_ = Download;
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
        if (request_->bodyMode == HttpRequest::Parameters && request_->parameters &&
            !request_->parameters->empty()) {
            url += '?';
            url += encodeParameters(*request_->parameters);
        }
        LOG_AT(DEBUG) << "HTTP GET URL: " << url;
        return url;
    }
    LOG_AT(DEBUG) << "Using HTTP POST";
    direction_ = Upload;
    curl_easy_setopt(handle_, CURLOPT_POST, 1L);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(handle_, CURLOPT_READFUNCTION, &HttpTransfer::onRead);
    curl_easy_setopt(handle_, CURLOPT_READDATA, this);
    if (request_->contentLength >= 0) {
        LOG_AT(DEBUG) << "HTTP POST Content-Length: " << request_->contentLength;
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request_->contentLength));
    } else {
        headerList_ = curl_slist_append(headerList_, "Transfer-Encoding: chunked");
    }
    if (!request_->contentType.empty()) {
        LOG_AT(DEBUG) << "HTTP POST Content-Type: " << request_->contentType;
        const std::string line = "Content-Type: " + request_->contentType;
        headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    return url;
}

void HttpTransfer::setProxyOption(const std::string& url) {
    const std::string proxy = chooseProxy(url);
    if (!proxy.empty()) {
        LOG_AT(INFO) << "Set proxy for request to: " << maskedProxy(proxy);
    }
    // The user's proxy or discovery's answer, which has read the proxy variables already; an
    // empty answer means no proxy. Left unset, libcurl would read them again and choke on values
    // only discovery understands ("pac+URL", "wpad://", ":").
    //
    // The user information goes to libcurl apart from the address; libcurl percent-decodes it
    // there as it does in an address. The address then holds no password for libcurl's messages
    // to quote (a proxy it cannot parse is quoted whole in the error text, which reaches the log),
    // and an unencoded "@" in a password no longer breaks the parsing.
    const ProxyUserInfo parts = splitProxyUserInfo(proxy);
    throughProxy_ = !parts.address.empty();
    curl_easy_setopt(handle_, CURLOPT_PROXY, parts.address.c_str());
    if (!parts.userInfo.empty()) {
        curl_easy_setopt(handle_, CURLOPT_PROXYUSERPWD, parts.userInfo.c_str());
    }
}

void HttpTransfer::finish(CURLcode result) {
    const std::string text(errorBuffer_.data(), ::strnlen(errorBuffer_.data(), errorBuffer_.size()));
    if (result == CURLE_OK) {
        LOG_AT(DEBUG) << "HTTP Request completed";
        handler_->onComplete();
    } else if (result == CURLE_ABORTED_BY_CALLBACK) {
        LOG_AT(DEBUG) << "HTTP Request aborted by user action";
        handler_->progress(Aborted, 0, 0, text);
        handler_->onAborted(text);
    } else {
        LOG_AT(DEBUG) << "HTTP Request failed with code: " << static_cast<int>(result)
                      << "  Message: " << text;
        TransferFailure failure{.code = result, .throughProxy = throughProxy_};
        curl_easy_getinfo(handle_, CURLINFO_HTTP_CONNECTCODE, &failure.proxyConnectStatus);
        const std::string reason = failureText(failure, text);
        handler_->progress(TransferFailed, 0, 0, reason);
        handler_->onError(reason);
    }
}

std::size_t HttpTransfer::onHeaderLine(char* data, std::size_t size, std::size_t count,
                                       void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    return transfer->guarded(
        [&] {
            transfer->headerLine(std::string(data, bytes));
            return bytes;
        },
        std::size_t{0});
}

void HttpTransfer::headerLine(std::string line) {
    boost::algorithm::trim(line, std::locale());
    if (!response_) {
        response_ = std::make_shared<HttpResponse>(line);
    } else if (line.empty()) {
        handler_->onHeaders(std::move(response_));
        response_.reset();
    } else {
        response_->addHeader(line);
    }
}

std::size_t HttpTransfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const std::size_t bytes = size * count;
    return transfer->guarded(
        [&] {
            const std::span<const unsigned char> lent(reinterpret_cast<unsigned char*>(data), bytes);
            return transfer->handler_->onBytes(lent) ? bytes : std::size_t{0};
        },
        std::size_t{0});
}

int HttpTransfer::onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloadNow,
                             curl_off_t uploadTotal, curl_off_t uploadNow) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    const bool download = transfer->direction_ == Download;
    const std::int64_t now = download ? downloadNow : uploadNow;
    std::int64_t total = download ? downloadTotal : uploadTotal;
    if (total <= 0) {
        total = now;
    }
    return transfer->guarded(
        [&] {
            const bool goOn = transfer->handler_->progress(
                static_cast<ProgressKind>(transfer->direction_), now, total,
                transfer->request_->path);
            return goOn ? 0 : 1;
        },
        1);
}

std::size_t HttpTransfer::onRead(char* buffer, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<HttpTransfer*>(self);
    return transfer->guarded([&] { return transfer->readBody(buffer, size * count); },
                             static_cast<std::size_t>(CURL_READFUNC_ABORT));
}

std::size_t HttpTransfer::readBody(char* buffer, std::size_t capacity) {
    const auto readFrom = [&](std::iostream* stream, std::size_t placed) -> std::size_t {
        if (stream == nullptr || stream->eof() || placed >= capacity) {
            return 0;
        }
        stream->read(buffer + placed, static_cast<std::streamsize>(capacity - placed));
        return static_cast<std::size_t>(stream->gcount());
    };
    std::size_t placed = 0;
    if (request_->bodyMode == HttpRequest::ThreePart) {
        placed += readFrom(request_->bodyPrefix.get(), placed);
        placed += readFrom(request_->body.get(), placed);
        placed += readFrom(request_->bodySuffix.get(), placed);
    } else {
        placed = readFrom(request_->body.get(), 0);
    }
    if (placed > 0) {
        LOG_AT(DEBUG2) << "DATA: " << std::string(buffer, placed);
    }
    return placed;
}

int HttpTransfer::onTrace(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
    // libcurl traces every piece of received data too: unless the trace is logged, copying it
    // would only double the work of a large download.
    if (Log<Output2FILE>::threshold < DEBUG1 || Output2FILE::sink() == nullptr) {
        return 0;
    }
    try {
        std::string text(data, size);
        if (type == CURLINFO_HEADER_OUT) {
            text = withoutCredentials(text);
        } else if (type == CURLINFO_TEXT) {
            // libcurl's own messages may quote a proxy it was not given by setProxyOption, such
            // as one it read from the environment itself, and name the proxy's user, which the
            // log hides as it hides the whole user information of a proxy.
            text = withMaskedProxies(text);
            if (const std::size_t user = text.find(" with user '");
                text.starts_with("Proxy auth ") && user != std::string::npos) {
                text = text.substr(0, user) + " with user '***'\n";
            }
        }
        LOG_AT(DEBUG1) << "HTTP: " << static_cast<int>(type) << " > " << text;
    } catch (...) {
        // The trace is best effort; it never disturbs a transfer.
    }
    return 0;
}

}  // namespace quorin::common::cloud
