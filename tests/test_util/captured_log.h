/*
 * The constructor stores the current sink and threshold before installing a fresh `std::tmpfile`
 * and the new threshold, and the destructor puts the stored values back before closing that file.
 * `text()` flushes and rewinds the file and then reads all of it, so every call returns the whole
 * log from the start, not only what came after the last call. `has` and `count` both search that
 * full text.
 */
#pragma once

// Points the process-wide log sink at a temporary file and sets the threshold, for one test;
// puts both back afterwards.

#include <cstdio>
#include <string>

#include "support/logging.h"

namespace quorin::test {

class CapturedLog {
public:
    explicit CapturedLog(common::cloud::LogLevel threshold)
        : savedSink_(common::cloud::Output2FILE::sink()),
          savedThreshold_(common::cloud::Log<common::cloud::Output2FILE>::threshold),
          file_(std::tmpfile()) {
        common::cloud::Output2FILE::sink() = file_;
        common::cloud::Log<common::cloud::Output2FILE>::threshold = threshold;
    }
    ~CapturedLog() {
        common::cloud::Output2FILE::sink() = savedSink_;
        common::cloud::Log<common::cloud::Output2FILE>::threshold = savedThreshold_;
        std::fclose(file_);
    }
    // Copying is deleted so that exactly one destructor restores the saved sink and closes the
    // file.
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Everything written so far.
    std::string text() const {
        std::fflush(file_);
        std::rewind(file_);
        std::string content;
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
            content.append(buffer, got);
        }
        return content;
    }
    bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
    std::size_t count(const std::string& part) const {
        const std::string all = text();
        std::size_t found = 0;
        // The search resumes one character past each match, so overlapping matches all count; "aa"
        // in "aaa" counts 2.
        for (std::size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1)) {
            ++found;
        }
        return found;
    }

private:
    std::FILE* savedSink_;
    common::cloud::LogLevel savedThreshold_;
    std::FILE* file_;
};

}  // namespace quorin::test
