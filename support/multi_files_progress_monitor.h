#pragma once

// Turns per-file progress reports (transfers, extraction) into progress over a whole set of files
// on an inner monitor. Works out which file a report belongs to from its text: the first name, in
// byte order, that occurs in the text; a text with ".reference" also matches the reference
// archive "quorin-referenceFile.zip".
//
// Transfers of several files may run at once: each file counts the bytes of its current transfer
// (its last Progress report) until it completes, and the set's count is the sum. The first report
// of a resumed transfer (a total below the file's size) becomes Notice "resumed://NAME" with the
// bytes already present: a count, which names no file to show, since the transfer it came from
// may have started before others.
//
// Lives beside ProgressMonitor rather than with the cloud client because extraction, in this
// layer, aggregates an archive's entries with it too.
//
// Sizes and sums are 64-bit byte counts. Used on one thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "support/progress_monitor.h"

namespace quorin::common::cloud {

class MultiFilesProgressMonitor : public ProgressMonitor {
public:
    using SizeMap = std::map<std::string, std::int64_t>;

    // Reports Notice "file_length" with the total of `sizes` to `monitor` (its answer ignored).
    // Contract: `monitor` is not null.
    MultiFilesProgressMonitor(std::shared_ptr<ProgressMonitor> monitor, const SizeMap& sizes);

    bool progress(ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override;

private:
    // The row a report's text counts against. Remembered by text: a transfer repeats the same
    // text in every report, and searching every row each time made a set of many files slow.
    SizeMap::const_iterator findRow(const std::string& text);
    SizeMap::const_iterator searchRow(const std::string& text) const;
    // Sets a file's counted bytes and keeps their sum current, so that a transfer report costs no
    // pass over the whole set.
    void setDone(const std::string& name, std::int64_t bytes);
    void setTransferred(const std::string& name, std::int64_t bytes);

    std::shared_ptr<ProgressMonitor> monitor_;
    SizeMap fileSizes_;
    SizeMap fileDone_;
    // For searchRow: every row name, the lengths they come in, and the rows that a text with
    // ".reference" matches as well.
    std::unordered_set<std::string_view> rowNames_;
    std::set<std::size_t> nameLengths_;
    std::vector<std::string_view> referenceRows_;
    std::set<std::string> resumedFiles_;
    std::unordered_map<std::string, SizeMap::const_iterator> rowsByText_;
    std::int64_t sizesSum_ = 0;  // rows never change after construction
    std::int64_t doneSum_ = 0;   // sum of fileDone_
    // Bytes of each file's current transfer, until it completes, and their sum.
    std::unordered_map<std::string, std::int64_t> transferred_;
    std::int64_t transferredSum_ = 0;
    std::int64_t totalBytes_ = 0;
    std::int64_t doneBytes_ = 0;
};

}  // namespace quorin::common::cloud
