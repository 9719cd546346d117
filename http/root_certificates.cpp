#include "http/root_certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "http/root_certificates_data.h"
#include "platform/file_descriptor.h"
#include "platform/program_folder.h"
#include "support/logging.h"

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

using Descriptor = platform::FileDescriptor;

[[noreturn]] void refuse(const std::string& why, const std::filesystem::path& path, int error) {
    record({});
    // The run that meets this ends without a message of its own; the log says why.
    LOG_AT(ERROR) << "Root-certificate bundle: " << why << ": " << path.string();
    throw std::filesystem::filesystem_error("root-certificate bundle: " + why, path,
                                            std::error_code(error, std::generic_category()));
}

// Opens <temp>/quorin-<uid>, making it when missing, and checks that only this user can have
// put anything into it. The temporary folder itself is resolved normally: the system names it.
Descriptor openPrivateFolder(const std::filesystem::path& temp, std::filesystem::path& folder) {
    const uid_t user = ::geteuid();
    const std::string name = "quorin-" + std::to_string(user);
    folder = temp / name;

    const Descriptor tempFd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tempFd.valid()) {
        refuse("cannot open the temporary folder", temp, errno);
    }
    if (::mkdirat(tempFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse("cannot make the private folder", folder, errno);
    }
    // Checked on the open folder itself, so nothing can be swapped in between check and use.
    Descriptor folderFd(
        ::openat(tempFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd.valid()) {
        const int error = errno;
        refuse(error == ELOOP || error == ENOTDIR ? "the private folder is a link or not a folder"
                                                  : "cannot open the private folder",
               folder, error);
    }
    struct stat status {};
    if (::fstat(folderFd.get(), &status) != 0) {
        refuse("cannot inspect the private folder", folder, errno);
    }
    if (!S_ISDIR(status.st_mode) || status.st_uid != user) {
        refuse("the private folder belongs to another user", folder, EPERM);
    }
    if ((status.st_mode & 077) != 0) {
        refuse("the private folder is open to other users", folder, EPERM);
    }
    return folderFd;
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
        LOG_AT(WARNING) << "Cannot read " << file.string() << "; it is left out of the bundle";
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

std::string bundleFileName(std::span<const std::string_view> texts) {
    std::string digests;
    for (const std::string_view text : texts) {
        digests += boost::lexical_cast<std::string>(textDigest(text));
    }
    return std::string(kFileNamePrefix) + boost::lexical_cast<std::string>(textDigest(digests));
}

}  // namespace root_certificates_detail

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
    const std::string fileName = bundleFileName(texts);

    std::filesystem::path temp = source.tempFolder;
    if (temp.empty()) {
        try {
            temp = std::filesystem::temp_directory_path();
        } catch (const std::filesystem::filesystem_error&) {
            record({});
            throw;
        }
    }
    std::filesystem::path folder;
    const Descriptor folderFd = openPrivateFolder(temp, folder);
    const std::filesystem::path path = folder / fileName;

    struct stat status {};
    // Only this user can have put anything at that name, so it is used as it is; the file is
    // written when nothing is there or that cannot be told.
    if (::fstatat(folderFd.get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (const int error = platform::replaceFile(folderFd.get(), fileName, texts, 0644);
            error != 0) {
            LOG_AT(ERROR) << "Cannot write the root-certificate bundle " << path.string() << ": "
                          << std::generic_category().message(error);
        }
    }
    record(path.string());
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
