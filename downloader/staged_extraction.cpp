/*
 * One worker thread extracts queued archives into a staging folder while the download continues.
 * add() queues under mutex_, work() pops one archive at a time and extracts it with the lock
 * released, and finish() waits for an empty queue with nothing under way before it stops and joins
 * the thread. The destructor drops what is still queued, joins when finish() has not, and removes
 * the staging folder.
 */
#include "downloader/staged_extraction.h"

#include <exception>
#include <memory>

#include "downloader/staging_folders.h"
#include "platform/utf8_path.h"
#include "support/logging.h"
#include "support/zip/zip_extractor.h"

namespace quorin::common::cloud {
namespace {

using platform::pathFromUtf8;
using platform::utf8Of;

}  // namespace

StagedExtraction::StagedExtraction(const platform::OwnedFolder& temp, const std::string& name)
    : temp_(temp), name_(name) {
    temp_.remove(name_);
    folder_ = temp_.makeChild(name_).path();
    // Started last, once folder_ exists, because work() writes into it at once.
    thread_ = std::thread([this] { work(); });
}

StagedExtraction::~StagedExtraction() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    // False once finish() has joined the thread.
    if (thread_.joinable()) {
        thread_.join();
    }
    try {
        temp_.remove(name_);
    } catch (const std::exception& error) {
        LOG_AT(WARNING) << "Could not delete the staging folder " << utf8Of(folder_) << ": "
                        << error.what();
    }
}

void StagedExtraction::add(const std::string& path) {
    const std::filesystem::path archive = pathFromUtf8(path);
    if (!IsArchive(utf8Of(archive.filename()))) {
        return;
    }
    {
        const std::lock_guard lock(mutex_);
        // Nothing is queued after finish() or during destruction.
        if (stopping_) {
            return;
        }
        queue_.push_back(archive);
    }
    changed_.notify_all();
}

StagedExtraction::Staged StagedExtraction::finish() {
    {
        std::unique_lock lock(mutex_);
        // extracting_ covers the archive already popped, so an empty queue alone does not end the
        // wait.
        changed_.wait(lock, [this] { return queue_.empty() && !extracting_; });
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    return {folder_, staged_};
}

void StagedExtraction::work() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, with nothing left to do
        }
        const std::filesystem::path archive = queue_.front();
        queue_.pop_front();
        extracting_ = true;
        // Unlocked so that add() and the destructor's clear are not held up by a long extraction.
        lock.unlock();
        extract(archive);
        lock.lock();
        extracting_ = false;
        changed_.notify_all();
    }
}

void StagedExtraction::extract(const std::filesystem::path& archive) {
    const std::string fileName = utf8Of(archive.filename());
    try {
        // The dialog shows the download meanwhile: the extraction reports nothing.
        unzipArchive(archive, ExtractionFolder(utf8Of(folder_), fileName), true,
                     std::make_shared<UnreportedProgress>());
        staged_.insert(fileName);
        LOG_AT(INFO) << "Unpacked " << fileName << " while the download goes on";
    } catch (const std::exception& error) {
        LOG_AT(INFO) << "Left " << fileName << " to the delivery: " << error.what();
    }
}

}  // namespace quorin::common::cloud
