#include "service/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace quorin::service {
namespace {

std::mutex logMutex;

std::string utcTime(std::chrono::system_clock::time_point now) {
    const auto sinceEpoch = now.time_since_epoch();
    const std::time_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000;
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[96];  // room for any int the format checker imagines
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", fields.tm_year + 1900,
                  fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  static_cast<int>(millis));
    return text;
}

void writeLine(std::string line) {
    line += '\n';
    const std::lock_guard lock(logMutex);
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t result = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return;  // nowhere else to report it
        }
        written += static_cast<std::size_t>(result);
    }
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        if (out.size() >= limit) {
            out += "...";
            break;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E || c == '\\') {
            out += "\\x";
            out += kDigits[byte >> 4];
            out += kDigits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

std::string formatRequestLine(const RequestRecord& record,
                              std::chrono::system_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(record.duration).count();
    char tail[96];
    std::snprintf(tail, sizeof tail, " %u %llu %.3fs%s", record.status,
                  static_cast<unsigned long long>(record.bytes), seconds,
                  record.completed ? "" : " incomplete");
    return utcTime(now) + " " + record.peer + " " + printable(record.method, 32) + " " +
           printable(record.target.empty() ? "-" : record.target) + tail;
}

void logRequest(const RequestRecord& record) {
    writeLine(formatRequestLine(record, std::chrono::system_clock::now()));
}

void logMessage(std::string_view text) {
    writeLine(utcTime(std::chrono::system_clock::now()) + " " + std::string(text));
}

}  // namespace quorin::service
