#include "http/root_certificates.h"

#include <boost/lexical_cast.hpp>
#include <fstream>
#include <locale>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "http/root_certificates_data.h"
#include "http/root_certificates_folder.h"
#include "platform/program_folder.h"
#include "platform/utf8_path.h"
#include "support/logging.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace root_certificates_detail {

const std::string_view kFileNamePrefix = "QJZPYKYYBFXDCBVYJVPAG52IJUSUEPVW";

}  // namespace root_certificates_detail

namespace {

using namespace root_certificates_detail;

constexpr const char* kExtraRootsName = "trusted-roots.pem";

std::mutex pathMutex;
std::string recordedPath;

void record(std::string path) {
    const std::lock_guard<std::mutex> lock(pathMutex);
    recordedPath = std::move(path);
}

// The content of trusted-roots.pem; empty when there is none. A file that is there but cannot be
// read is logged, since the service's own certificate authority is then missing from the bundle.
std::string readExtraRoots(const std::filesystem::path& file) {
    std::error_code error;
    if (file.empty() || !std::filesystem::exists(file, error)) {
        return {};
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    if (!(in && content << in.rdbuf())) {
        LOG_AT(WARNING) << "Cannot read " << platform::utf8Of(file)
                        << "; it is left out of the bundle";
        return {};
    }
    return content.str();
}

}  // namespace

namespace root_certificates_detail {

std::uint32_t textDigest(std::string_view text) {
    std::uint32_t h = 0;
    for (const char c : text) {
        // Sign extension is the point: bytes above 0x7F count as negative numbers.
        const auto value =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(c)));
        h ^= value + 0x9E3779B9u + (h << 6) + (h >> 2);
    }
    return h;
}

namespace {

std::string decimalDigest(std::string_view text) {
    return boost::lexical_cast<std::string>(textDigest(text));
}

std::string digestsOf(std::span<const std::string_view> texts) {
    std::string digests;
    for (const std::string_view text : texts) {
        digests += decimalDigest(text);
    }
    return digests;
}

std::string nameFromDigests(const std::string& digests) {
    return std::string(kFileNamePrefix) + decimalDigest(digests);
}

}  // namespace

std::string bundleFileName(std::span<const std::string_view> texts) {
    return nameFromDigests(digestsOf(texts));
}

}  // namespace root_certificates_detail

namespace {

// The decimal digests of the certificates, as bundleFileName writes them. The built-in list is
// constant data that never changes while the process runs, yet working its digests out again
// for every transfer took a quarter of the time of a download of many small files: for that
// list they are kept, with the digit grouping of the global locale they were written in (the
// only thing of the locale that shapes an integer's decimals). Any other list may change
// between calls and is digested each time.
std::string certificateDigests(std::span<const std::string_view> certificates) {
    const std::span<const std::string_view> builtIn = builtInRootCertificates();
    if (certificates.data() != builtIn.data() || certificates.size() != builtIn.size()) {
        return digestsOf(certificates);
    }
    const auto& numbers = std::use_facet<std::numpunct<char>>(std::locale());
    const std::string grouping = numbers.grouping() + '|' + numbers.thousands_sep();
    static std::mutex mutex;
    static std::string cachedGrouping;
    static std::optional<std::string> cached;
    const std::lock_guard lock(mutex);
    if (!cached || cachedGrouping != grouping) {
        cached = digestsOf(certificates);
        cachedGrouping = grouping;
    }
    return *cached;
}

// bundleFileName(certificates followed by extraRoots when it is not empty), the certificates'
// part from the cache.
std::string cachedBundleFileName(std::span<const std::string_view> certificates,
                                 const std::string& extraRoots) {
    std::string digests = certificateDigests(certificates);
    if (!extraRoots.empty()) {
        digests += decimalDigest(extraRoots);
    }
    return nameFromDigests(digests);
}

}  // namespace

CaBundleSource CaBundleSource::defaults() {
    CaBundleSource source;
    source.certificates = builtInRootCertificates();
    const std::filesystem::path programFolder = platform::programFolder();
    if (!programFolder.empty()) {
        source.extraRootsFile = programFolder / kExtraRootsName;
    }
    return source;
}

void prepareCaBundle(const CaBundleSource& source) {
    const std::string extraRoots = readExtraRoots(source.extraRootsFile);
    std::vector<std::string_view> texts(source.certificates.begin(), source.certificates.end());
    // It counts in the name as well, so that a changed trusted-roots.pem gets a file of its own.
    if (!extraRoots.empty()) {
        texts.push_back(extraRoots);
    }
    const std::string fileName = cachedBundleFileName(source.certificates, extraRoots);

    std::string path;
    try {
        path = placeBundle(source.tempFolder, fileName, texts);
    } catch (const StorageError& error) {
        record({});
        LOG_AT(ERROR) << error.what();
        throw;
    }
    record(std::move(path));
}

namespace {
std::mutex sourceOverrideMutex;
std::optional<CaBundleSource> sourceOverride;
}  // namespace

void overrideCaBundleSource(std::optional<CaBundleSource> source) {
    const std::lock_guard<std::mutex> lock(sourceOverrideMutex);
    sourceOverride = std::move(source);
}

void prepareCaBundle() {
    std::optional<CaBundleSource> source;
    {
        const std::lock_guard<std::mutex> lock(sourceOverrideMutex);
        source = sourceOverride;
    }
    prepareCaBundle(source ? *source : CaBundleSource::defaults());
}

std::string caBundlePath() {
    const std::lock_guard<std::mutex> lock(pathMutex);
    return recordedPath;
}

}  // namespace quorin::common::cloud
