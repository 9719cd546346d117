#include "service/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "service/json_text.h"
#include "service/names.h"

namespace quorin::service {
namespace {

std::mutex logMutex;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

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

// Any text as a JSON string literal (not "quoted": std::quoted would win by argument lookup).
std::string logQuoted(std::string_view text) {
    return jsonQuoted(validUtf8(text));
}

std::string_view levelName(LogLevel level) {
    switch (level) {
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Error:
            return "error";
        case LogLevel::Info:
            break;
    }
    return "info";
}

void appendQuery(std::string& out, std::string_view query) {
    bool first = true;
    while (true) {
        const std::size_t end = query.find('&');
        const std::string_view piece = query.substr(0, end);
        out += first ? "" : "&";
        first = false;
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos || piece.substr(0, equals) == "refid") {
            out += piece;
        } else {
            out += piece.substr(0, equals + 1);
            out += '-';
        }
        if (end == std::string_view::npos) {
            return;
        }
        query.remove_prefix(end + 1);
    }
}

// A target not in origin form ("https://user:password@host/...") may carry a credential before
// its host: everything up to the last '@' of its authority is written as "-".
void appendPath(std::string& out, std::string_view path) {
    const std::size_t scheme = path.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t at = path.substr(0, path.find('/', authority)).rfind('@');
    if (path.starts_with('/') || at == std::string_view::npos || at < authority) {
        out += path;
        return;
    }
    out += path.substr(0, authority);
    out += '-';
    out += path.substr(at);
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

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t length = utf8SequenceLength(static_cast<unsigned char>(text[at]));
        if (length != 0 && text.size() - at >= length && isValidUtf8(text.substr(at, length))) {
            out += text.substr(at, length);
            at += length;
        } else {
            out += kReplacement;
            ++at;
        }
    }
    return out;
}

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

std::string loggedTarget(std::string_view target, std::size_t limit) {
    const std::size_t question = target.find('?');
    std::string out;
    appendPath(out, target.substr(0, question));
    if (question != std::string_view::npos) {
        out += '?';
        appendQuery(out, target.substr(question + 1));
    }
    if (out.size() > limit) {
        out.resize(limit);
        out += "...";
    }
    return out;
}

std::string formatRequestLine(const RequestRecord& record,
                              std::chrono::system_clock::time_point now) {
    const double seconds = std::chrono::duration<double>(record.duration).count();
    char numbers[128];
    std::snprintf(numbers, sizeof numbers,
                  R"(,"status":%u,"bytes":%llu,"duration_s":%.3f,"completed":%s})", record.status,
                  static_cast<unsigned long long>(record.bytes), seconds,
                  record.completed ? "true" : "false");
    return R"({"time":")" + utcTime(now) + R"(","peer":)" + logQuoted(record.peer) + R"(,"method":)" +
           logQuoted(record.method.substr(0, 32)) + R"(,"target":)" +
           logQuoted(loggedTarget(record.target)) + numbers;
}

std::string formatMessageLine(std::string_view text, LogLevel level,
                              std::chrono::system_clock::time_point now) {
    return R"({"time":")" + utcTime(now) + R"(","level":")" + std::string(levelName(level)) +
           R"(","message":)" + logQuoted(text) + "}";
}

void logRequest(const RequestRecord& record) {
    writeLine(formatRequestLine(record, std::chrono::system_clock::now()));
}

void logMessage(std::string_view text, LogLevel level) {
    writeLine(formatMessageLine(text, level, std::chrono::system_clock::now()));
}

std::string heldBackNote(std::uint64_t heldBack, std::string_view what) {
    return heldBack == 0 ? std::string()
                         : " (" + std::to_string(heldBack) + " more " + std::string(what) +
                               " since the last such line)";
}

std::optional<std::uint64_t> LogThrottle::admit(std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    if (last_ && now - *last_ < interval_) {
        ++heldBack_;
        return std::nullopt;
    }
    last_ = now;
    return std::exchange(heldBack_, 0);
}

}  // namespace quorin::service
