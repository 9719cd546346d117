#pragma once

// A ProgressMonitor that records every report and gives a chosen answer.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/progress_monitor.h"

namespace quorin::test {

struct Report {
    int kind;
    std::int64_t now;
    std::int64_t total;
    std::string text;

    bool operator==(const Report&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const Report& r) {
        return out << "{" << r.kind << ", " << r.now << ", " << r.total << ", \"" << r.text << "\"}";
    }
};

class RecordingMonitor : public common::cloud::ProgressMonitor {
public:
    explicit RecordingMonitor(bool answer = true) : answer_(answer) {}

    bool progress(common::cloud::ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override {
        reports.push_back({kind, now, total, std::move(text)});
        return answer_;
    }
    // Takes what was recorded so far.
    std::vector<Report> take() { return std::exchange(reports, {}); }

    std::vector<Report> reports;

private:
    bool answer_;
};

}  // namespace quorin::test
