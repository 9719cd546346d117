/*
 * Turns inotify notifications for a set of watched folders into WatchEvent calls on one background
 * thread. The constructor opens an inotify descriptor and an eventfd, then starts run(), which
 * polls both. watch() adds a folder and records its watch descriptor in folders_, a map shared
 * with the thread under mutex_. run() reads batches of raw events, and report() walks each batch,
 * sorts every mask with kindOf and calls the handler after the lock is released. The destructor
 * requests a stop and writes to the eventfd, so the blocked poll returns before the join.
 */
#include "service/file_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>

#include "service/access_log.h"

namespace quorin::service {
namespace {

// IN_ONLYDIR makes inotify_add_watch fail for a path that is not a folder; the other bits are the
// changes kindOf sorts.
constexpr std::uint32_t kFolderMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_ONLYDIR;

// Folder events are checked first, so a folder made or moved in is FolderAdded rather than Created
// or Changed. For a file, removal wins over change, and change wins over creation. For example,
// IN_MOVED_TO without IN_ISDIR gives Changed, IN_CREATE alone gives Created, and IN_ATTRIB on a
// folder gives nothing.
std::optional<WatchEvent::Kind> kindOf(std::uint32_t mask) {
    using Kind = WatchEvent::Kind;
    if ((mask & IN_ISDIR) != 0) {
        if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
            return Kind::FolderAdded;
        }
        // Its own watch goes with it, but a set folder that goes takes its listing with it.
        if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
            return Kind::Removed;
        }
        return std::nullopt;
    }
    if ((mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
        return Kind::Removed;
    }
    if ((mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB)) != 0) {
        return Kind::Changed;
    }
    if ((mask & IN_CREATE) != 0) {
        return Kind::Created;
    }
    return std::nullopt;
}

}  // namespace

FileWatcher::FileWatcher(Handler handler)
    : handler_(std::move(handler)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!inotify_ || !wake_) {
        throw std::system_error(errno, std::generic_category(), "inotify");
    }
    // The thread starts last, once the handler, both descriptors and the map it uses are in place;
    // its stop token is what run() checks between polls.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

FileWatcher::~FileWatcher() {
    thread_.request_stop();
    const std::uint64_t one = 1;
    // This write makes the eventfd readable and wakes the poll in run(), which then sees the stop
    // request. Without it, the thread could stay in poll and join would not return. The write's
    // result is not needed.
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

bool FileWatcher::watch(const std::filesystem::path& folder) {
    const int descriptor = ::inotify_add_watch(inotify_.get(), folder.c_str(), kFolderMask);
    if (descriptor < 0) {
        logMessage("not watching " + printable(folder.string()) +
                   " for changes: " + printable(std::strerror(errno)));
        return false;
    }
    const std::lock_guard lock(mutex_);
    // Watching the same folder again gives back the same descriptor from inotify, so the entry is
    // simply overwritten.
    folders_[descriptor] = folder;
    return true;
}

void FileWatcher::run(std::stop_token stop) {
    // Room for many events at once; inotify never splits one across reads.
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop.stop_requested()) {
        pollfd ready[] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        // Waits with no timeout, so only inotify data or the eventfd ends the wait; a signal that
        // interrupts it just starts the wait over.
        if (::poll(ready, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            logMessage("watching for changes ended: " + printable(std::strerror(errno)));
            return;
        }
        // When only the eventfd is ready, the loop goes straight back to its stop check.
        if ((ready[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got > 0) {
            report(buffer, static_cast<std::size_t>(got));
        }
    }
}

void FileWatcher::report(const char* buffer, std::size_t length) {
    // Each record is a fixed header followed by header.len bytes of NUL-padded name, so the cursor
    // advances by both; a trailing piece shorter than a header is not read.
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event header{};
        std::memcpy(&header, buffer + at, sizeof header);
        const char* nameStart = buffer + at + sizeof header;
        at += sizeof header + header.len;

        WatchEvent event;
        // An overflow carries no watch descriptor of a folder and no name, so it is reported
        // before the lookup, with an empty folder and name.
        if ((header.mask & IN_Q_OVERFLOW) != 0) {
            event.kind = WatchEvent::Kind::Overflow;
        } else {
            const std::lock_guard lock(mutex_);
            const auto folder = folders_.find(header.wd);
            if (folder == folders_.end()) {
                continue;
            }
            // IN_IGNORED means the kernel removed the watch, for instance because the folder went
            // away; dropping the entry keeps folders_ to live watches.
            if ((header.mask & IN_IGNORED) != 0) {
                folders_.erase(folder);
                continue;
            }
            const auto kind = kindOf(header.mask);
            // Events without a name concern the watched folder itself and are not reported.
            if (!kind || header.len == 0) {
                continue;
            }
            event.kind = *kind;
            event.folder = folder->second;
            // strnlen trims the padding; for example, "a.txt" with len 16 gives 5 characters.
            event.name = std::string(nameStart, ::strnlen(nameStart, header.len));
        }
        // A handler that throws is logged, and the rest of the batch is still reported.
        try {
            handler_(event);
        } catch (const std::exception& error) {
            logMessage("a change in " + printable(event.folder.string()) +
                       " was not followed up: " + printable(error.what()));
        }
    }
}

}  // namespace quorin::service
