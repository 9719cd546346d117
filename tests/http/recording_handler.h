/*
 * Records what a transfer hands to its HttpHandler in public fields that tests read once the
 * transfer has ended. Progress calls and header calls go, in order, into events, and the details
 * go into reports and responses. Data chunks are appended to body. Each ending callback appends a
 * tagged message to endings, so tests can check that there was exactly one. progressAnswer and
 * dataAnswer, when set, choose what progress and onData return; when unset, both return true.
 */
#pragma once

// An HttpHandler that records what a transfer delivers, with answers a test can choose.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/http_handler.h"

namespace quorin::test {

class RecordingHandler : public common::cloud::HttpHandler {
public:
    struct ProgressReport {
        int kind;
        std::int64_t now;
        std::int64_t total;
        std::string text;
    };

    bool progress(common::cloud::ProgressKind kind, std::int64_t now, std::int64_t total, std::string text) override {
        reports.push_back({kind, now, total, text});
        events.push_back("progress " + std::to_string(kind));
        // reports.back() is the report just pushed, so the answer sees the values of this call.
        return progressAnswer ? progressAnswer(reports.back()) : true;
    }
    void onHeaders(std::shared_ptr<common::cloud::HttpResponse> response) override {
        responses.push_back(response);
        events.push_back("headers " + std::to_string(response->status));
    }
    bool onData(std::shared_ptr<std::vector<unsigned char>> chunk) override {
        body.append(chunk->begin(), chunk->end());
        // dataAnswer gets the body's length after this chunk is appended. For example, chunks of
        // 10 and 6 bytes give it 10 and then 16.
        return dataAnswer ? dataAnswer(body.size()) : true;
    }
    void onComplete() override { endings.push_back("complete"); }
    void onError(std::string message) override { endings.push_back("error: " + message); }
    void onAborted(std::string message) override { endings.push_back("aborted: " + message); }

    // Progress reports of one kind.
    std::vector<ProgressReport> reportsOfKind(int kind) const {
        std::vector<ProgressReport> found;
        for (const auto& report : reports) {
            if (report.kind == kind) {
                found.push_back(report);
            }
        }
        return found;
    }

    std::function<bool(const ProgressReport&)> progressAnswer;
    std::function<bool(std::size_t bytesSoFar)> dataAnswer;

    std::vector<ProgressReport> reports;
    std::vector<std::string> events;  // progress and header events in order
    std::vector<std::shared_ptr<common::cloud::HttpResponse>> responses;
    std::string body;
    std::vector<std::string> endings;  // complete / error / aborted, with their messages
};

}  // namespace quorin::test
