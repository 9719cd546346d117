/*
 * Implements the test client over one reused libcurl easy handle, along with the MD5 and SHA-256
 * hex helpers. Each get resets the handle, sets that request's options, and lets collectBody and
 * collectHeader fill one HttpReply through the data pointers libcurl hands back to them. The body
 * callback can pause once to act as a client that stalls. libcurl's global set-up runs once per
 * process, before the first handle is made.
 */
#include "tests/service/https_client.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service/file_digest.h"

namespace quorin::test {
namespace {

struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
    HttpReply& reply;
    std::chrono::milliseconds stall;
};

// Returning size × count tells libcurl every byte was taken; the pause comes only while the body
// is still empty, so at most once per reply.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* sinkData) {
    BodySink& sink = *static_cast<BodySink*>(sinkData);
    if (sink.reply.body.empty() && sink.stall.count() > 0) {
        // The stall is the behaviour under test: nothing is read from the connection meanwhile.
        std::this_thread::sleep_for(sink.stall);
    }
    sink.reply.body.append(data, size * count);
    return size * count;
}

// Called once per header line, status lines included; a status line starts a new block, so only
// the last response's headers remain. For "Content-Length: 5\r\n" it stores "content-length" as
// "5", and a repeated name keeps its last value.
std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* reply) {
    auto& headers = static_cast<HttpReply*>(reply)->headers;
    std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers.clear();  // a new header block
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // A value made only of CR and LF gives npos, and npos + 1 wraps to 0, so the whole value
        // is erased.
        value.erase(value.find_last_not_of("\r\n") + 1);
        headers[name] = value;
    }
    return size * count;
}

void initialiseCurlOnce() {
    static std::once_flag once;
    // call_once keeps two clients made at the same time from running the global set-up twice.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpReply::header(const std::string& lowerCaseName) const {
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? std::string() : found->second;
}

HttpsClient::HttpsClient(std::string caFile) : caFile_(std::move(caFile)) {
    initialiseCurlOnce();
    handle_.reset(curl_easy_init());
    if (!handle_) {
        throw std::runtime_error("curl_easy_init failed");
    }
}

HttpReply HttpsClient::get(const std::string& url, const RequestOptions& options) {
    CURL* curl = handle_.get();
    // Clears the options of the previous request while keeping the handle's live connections, so
    // they are reused.
    curl_easy_reset(curl);
    HttpReply reply;
    BodySink sink{reply, options.stallAfterFirstBytes};
    char errorText[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    for (const std::string& line : options.headers) {
        headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    const std::string userPassword = options.user + ":" + options.password;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str());
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals, which it must not do when requests run on several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (options.authenticate) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword.c_str());
    }
    if (options.head) {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (!options.method.empty()) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (!options.requestTarget.empty()) {
        curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, options.requestTarget.c_str());
    }
    if (options.resumeFrom > 0) {
        curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t{options.resumeFrom});
    }
    // Failures are kept in the reply for the test to check; the status stays 0 when no response
    // came.
    reply.result = curl_easy_perform(curl);
    reply.error = errorText;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

namespace {

// One-shot digest into a buffer of the largest size; length comes back as 16 for MD5 or 32 for
// SHA-256, giving 32 or 64 hex digits.
std::string digestHex(const std::string& data, const EVP_MD* type) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr);
    return service::lowerHex(digest, length);
}

}  // namespace

std::string md5Hex(const std::string& data) {
    return digestHex(data, EVP_md5());
}

std::string sha256Hex(const std::string& data) {
    return digestHex(data, EVP_sha256());
}

}  // namespace quorin::test
