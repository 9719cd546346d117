#include "support/multi_files_progress_monitor.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace quorin::common::cloud {
namespace {

constexpr const char* kReferenceTag = ".reference";
constexpr const char* kReferenceArchive = "quorin-referenceFile.zip";
constexpr const char* kResumedTag = "resumed://";
constexpr std::size_t kMostRememberedTexts = 1 << 16;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

MultiFilesProgressMonitor::MultiFilesProgressMonitor(std::shared_ptr<ProgressMonitor> monitor,
                                                     const SizeMap& sizes)
    : monitor_(std::move(monitor)), fileSizes_(sizes) {
    for (const auto& [name, size] : fileSizes_) {
        sizesSum_ += size;
        fileDone_[name] = 0;
        rowNames_.insert(name);
        nameLengths_.insert(name.size());
        if (contains(name, kReferenceArchive)) {
            referenceRows_.push_back(name);
        }
    }
    totalBytes_ = sizesSum_;
    monitor_->progress(Notice, 0, totalBytes_, "file_length");
}

MultiFilesProgressMonitor::SizeMap::const_iterator MultiFilesProgressMonitor::findRow(
    const std::string& text) {
    if (const auto known = rowsByText_.find(text); known != rowsByText_.end()) {
        return known->second;
    }
    // Texts are the set's paths and URLs, a few per file; the bound only guards against a
    // caller that makes up a new text for every report.
    if (rowsByText_.size() >= kMostRememberedTexts) {
        rowsByText_.clear();
    }
    const auto row = searchRow(text);
    rowsByText_.emplace(text, row);
    return row;
}

// The first row in byte order whose name occurs in the text: every piece of the text as long as
// some name is looked up among the names, which costs the text's length times the number of
// different name lengths instead of a search of the text for every row.
MultiFilesProgressMonitor::SizeMap::const_iterator MultiFilesProgressMonitor::searchRow(
    const std::string& text) const {
    const std::string_view whole(text);
    std::optional<std::string_view> first;
    const auto consider = [&first](std::string_view name) {
        if (!first || name < *first) {
            first = name;
        }
    };
    for (const std::size_t length : nameLengths_) {
        for (std::size_t at = 0; at + length <= whole.size(); ++at) {
            if (const auto found = rowNames_.find(whole.substr(at, length)); found != rowNames_.end()) {
                consider(*found);
            }
        }
    }
    if (contains(text, kReferenceTag)) {
        for (const std::string_view name : referenceRows_) {
            consider(name);
        }
    }
    return first ? fileSizes_.find(std::string(*first)) : fileSizes_.end();
}

void MultiFilesProgressMonitor::setDone(const std::string& name, std::int64_t bytes) {
    std::int64_t& done = fileDone_[name];
    doneSum_ += bytes - done;
    done = bytes;
}

void MultiFilesProgressMonitor::setTransferred(const std::string& name, std::int64_t bytes) {
    std::int64_t& transferred = transferred_[name];
    transferredSum_ += bytes - transferred;
    transferred = bytes;
}

bool MultiFilesProgressMonitor::progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) {
    if (kind == UploadProgress) {
        return true;
    }
    const auto row = findRow(text);
    const bool found = row != fileSizes_.end();
    if (kind == Progress) {
        if (found) {
            const auto& [name, size] = *row;
            const bool alreadyResumed = resumedFiles_.count(name) != 0;
            // The transport counts only this transfer's bytes, so the first report of a resumed
            // transfer has a total smaller than the file: the difference is already on disk.
            if (total != now && total != 0 && total != size && !alreadyResumed) {
                resumedFiles_.insert(name);
                const std::int64_t present = size - total + now;
                setDone(name, present);
                monitor_->progress(Notice, present, size, kResumedTag + name);
                return true;
            }
            setTransferred(name, now);
        }
        doneBytes_ = (found ? 0 : now) + doneSum_ + transferredSum_;
        totalBytes_ = sizesSum_;
        return monitor_->progress(Progress, doneBytes_, totalBytes_, std::move(text));
    }
    if (kind == Completed) {
        if (found && !text.empty()) {
            setDone(row->first, row->second);
            setTransferred(row->first, 0);
        }
        return true;
    }
    return monitor_->progress(kind, now, total, std::move(text));
}

}  // namespace quorin::common::cloud
