#include "http/root_certificates_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/file_descriptor.h"
#include "support/logging.h"
#include "support/storage_error.h"

namespace quorin::common::cloud {
namespace {

using Descriptor = platform::FileDescriptor;

// A temporary folder that cannot hold the private folder; the caller decides whether another
// one is tried. The text says what failed, where and why.
struct UnusableFolder {
    std::string reason;
};

[[noreturn]] void refuse(const std::string& why, const std::filesystem::path& path, int error) {
    throw UnusableFolder{why + " " + path.string() + ": " + std::generic_category().message(error)};
}

constexpr const char* kRuntimeFolderName = "quorin";

// Why someone other than `user` may have put something into the open folder `fd`; null when
// nobody can have. Checked on the open folder itself, so nothing can be swapped in between check
// and use.
const char* unsafeFolder(int fd, uid_t user) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return "cannot be inspected";
    }
    if (!S_ISDIR(status.st_mode)) {
        return "is not a folder";
    }
    if (status.st_uid != user) {
        return "belongs to another user";
    }
    if ((status.st_mode & 077) != 0) {
        return "is open to other users";
    }
    return nullptr;
}

// The folder `name` inside the open folder `parentFd`, never through a link; invalid when there
// is none or it is no folder.
Descriptor openFolderAt(int parentFd, const std::string& name) {
    return Descriptor(
        ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// $XDG_RUNTIME_DIR/quorin, made when missing, when the runtime folder and it are safe; invalid
// otherwise (the reason is logged when the variable is set).
Descriptor openRuntimeFolder(uid_t user, std::filesystem::path& folder) {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || *value == '\0') {
        return {};
    }
    const std::filesystem::path runtime(value);
    const auto unusable = [&](const std::string& why) {
        LOG_AT(DEBUG1) << "Root-certificate bundle: XDG_RUNTIME_DIR " << why << ": "
                       << runtime.string();
        return Descriptor();
    };
    if (!runtime.is_absolute()) {
        return unusable("is not an absolute path");
    }
    const Descriptor runtimeFd(::open(value, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!runtimeFd.valid()) {
        return unusable("cannot be opened as a folder (a link?)");
    }
    if (const char* why = unsafeFolder(runtimeFd.get(), user)) {
        return unusable(why);
    }
    if (::mkdirat(runtimeFd.get(), kRuntimeFolderName, 0700) != 0 && errno != EEXIST) {
        return unusable("has no room for the private folder");
    }
    Descriptor folderFd = openFolderAt(runtimeFd.get(), kRuntimeFolderName);
    if (!folderFd.valid()) {
        return unusable("holds a link or a file at the private folder's name");
    }
    if (const char* why = unsafeFolder(folderFd.get(), user)) {
        return unusable(std::string("holds a private folder that ") + why);
    }
    folder = runtime / kRuntimeFolderName;
    return folderFd;
}

constexpr const char* kSystemTemp = "/tmp";

// The bundle has no folder at all: every transfer would fail, and not because of the network.
StorageError unusableTempFolder(const UnusableFolder& problem) {
    return StorageError("Cannot make a private folder for the root certificates: " +
                        problem.reason);
}

// The folders this process made with mkdtemp, by the temporary folder they are in; removed at
// the latest by static destruction.
class ProcessFolders {
public:
    struct Made {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        pid_t maker = 0;
    };

    ProcessFolders() = default;
    ProcessFolders(const ProcessFolders&) = delete;
    ProcessFolders& operator=(const ProcessFolders&) = delete;
    ~ProcessFolders() { removeAll(); }

    void removeAll() {
        const std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [temp, made] : byTemp) {
            // Only the folder made here: whatever may have been put at its name stays, and so
            // does the folder of a parent this process was forked from.
            const std::filesystem::path folder = temp / made.name;
            struct stat status {};
            if (made.maker == ::getpid() && ::lstat(folder.c_str(), &status) == 0 &&
                S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
                status.st_dev == made.device && status.st_ino == made.inode) {
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        }
        byTemp.clear();
    }

    std::mutex mutex;
    std::map<std::filesystem::path, Made> byTemp;
};

ProcessFolders processFolders;

// The folder this process made in the open temporary folder earlier, when it is still that very
// folder and still closed to others; invalid otherwise. Call with the lock held.
Descriptor reopenProcessFolder(int tempFd, const ProcessFolders::Made& made, uid_t user) {
    Descriptor folderFd = openFolderAt(tempFd, made.name);
    struct stat status {};
    if (!folderFd.valid() || ::fstat(folderFd.get(), &status) != 0 ||
        status.st_dev != made.device || status.st_ino != made.inode ||
        unsafeFolder(folderFd.get(), user) != nullptr) {
        return {};
    }
    return folderFd;
}

// The process's own folder in `temp`: the one made before when it is still good, else a new one.
// The temporary folder itself is resolved normally: the system names it.
Descriptor openProcessFolder(const std::filesystem::path& temp, uid_t user,
                             std::filesystem::path& folder) {
    const Descriptor tempFd(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!tempFd.valid()) {
        refuse("cannot open the temporary folder", temp, errno);
    }
    const std::lock_guard<std::mutex> lock(processFolders.mutex);
    if (const auto found = processFolders.byTemp.find(temp); found != processFolders.byTemp.end()) {
        if (Descriptor folderFd = reopenProcessFolder(tempFd.get(), found->second, user);
            folderFd.valid()) {
            folder = temp / found->second.name;
            return folderFd;
        }
        LOG_AT(WARNING) << "Root-certificate bundle: the private folder "
                        << (temp / found->second.name).string()
                        << " is gone or was changed; making another";
        processFolders.byTemp.erase(found);
    }

    std::string pattern = (temp / "quorin-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        const int error = errno;
        refuse("cannot make the private folder", temp, error);
    }
    folder = pattern;
    ProcessFolders::Made made;
    made.name = folder.filename().string();
    Descriptor folderFd = openFolderAt(tempFd.get(), made.name);
    if (!folderFd.valid()) {
        refuse("cannot open the private folder", folder, errno);
    }
    struct stat status {};
    if (::fstat(folderFd.get(), &status) != 0) {
        refuse("cannot inspect the private folder", folder, errno);
    }
    if (const char* why = unsafeFolder(folderFd.get(), user)) {
        refuse(std::string("the private folder ") + why, folder, EPERM);
    }
    made.device = status.st_dev;
    made.inode = status.st_ino;
    made.maker = ::getpid();
    processFolders.byTemp[temp] = made;
    return folderFd;
}

// The private folder for the bundle (see the header), open; `folder` is set to its path.
Descriptor openPrivateFolder(const std::filesystem::path& tempFolder,
                             std::filesystem::path& folder) {
    const uid_t user = ::geteuid();
    if (Descriptor runtime = openRuntimeFolder(user, folder); runtime.valid()) {
        return runtime;
    }
    if (!tempFolder.empty()) {
        try {
            return openProcessFolder(tempFolder, user, folder);
        } catch (const UnusableFolder& problem) {
            throw unusableTempFolder(problem);
        }
    }
    // A TMPDIR that names nothing usable is the environment's fault, not the user's network:
    // the shared /tmp serves as well, since the private folder is made safely in any folder.
    const char* tmpdir = std::getenv("TMPDIR");
    std::string tmpdirProblem;
    if (tmpdir != nullptr && *tmpdir != '\0' && std::string_view(tmpdir) != kSystemTemp) {
        try {
            return openProcessFolder(tmpdir, user, folder);
        } catch (const UnusableFolder& problem) {
            tmpdirProblem = "TMPDIR cannot be used (" + problem.reason + ")";
            LOG_AT(WARNING) << "Root-certificate bundle: " << tmpdirProblem << "; using "
                            << kSystemTemp << " instead";
        }
    }
    try {
        return openProcessFolder(kSystemTemp, user, folder);
    } catch (const UnusableFolder& problem) {
        throw unusableTempFolder(tmpdirProblem.empty()
                                     ? problem
                                     : UnusableFolder{tmpdirProblem + ", and " + problem.reason});
    }
}

}  // namespace

namespace root_certificates_detail {

std::string placeBundle(const std::filesystem::path& tempFolder, const std::string& fileName,
                        std::span<const std::string_view> texts) {
    std::filesystem::path folder;
    const Descriptor folderFd = openPrivateFolder(tempFolder, folder);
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
    return path.string();
}

}  // namespace root_certificates_detail

void removeProcessBundleFolders() {
    processFolders.removeAll();
}

}  // namespace quorin::common::cloud
