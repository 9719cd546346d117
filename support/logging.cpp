/*
 * Level names, time stamps, the output sink and the one-time setup from a "logger" settings file.
 * initLogging reads key=value lines through readSettings, opens the named log file, sets the
 * threshold through levelFromName and only then points the sink that Output2FILE::write uses at
 * the file. Until that happens, write sends each line to standard error through the console layer.
 * Only the first call of initLogging does any work, even when it gives up early.
 */
#include "support/logging.h"

#include <atomic>
#include <boost/algorithm/string/trim.hpp>
#include <filesystem>
#include <fstream>
#include <locale>

#include "platform/append_file.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/utf8_path.h"

namespace quorin::common::cloud {
namespace {

// Indexed by a LogLevel's value, so the order must match the enum: ERROR is 0 and DEBUG4 is 7.
constexpr const char* kLevelNames[] = {"ERROR",  "WARNING", "INFO",   "DEBUG",
                                       "DEBUG1", "DEBUG2",  "DEBUG3", "DEBUG4"};

// UTF-8 names; "/" also separates folders on Windows.
std::string joinInFolder(const std::string& folder, const std::string& name) {
    std::string joined = folder;
    // A separator is added only when missing, so "logs" and "logs/" both give "logs/logger"; an
    // empty folder gives "/logger".
    if (joined.empty() || joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    return joined;
}

struct LoggerSettings {
    std::string file = "cloud.log";
    std::string level = "INFO";
};

LoggerSettings readSettings(std::istream& in) {
    LoggerSettings settings;
    const std::locale& global = std::locale();
    std::string line;
    while (std::getline(in, line)) {
        // Splits at the first "=", so a value may itself hold "="; lines without one are skipped,
        // unknown keys are ignored, and a repeated key keeps its last value.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = boost::algorithm::trim_copy(line.substr(0, equals), global);
        std::string value = boost::algorithm::trim_copy(line.substr(equals + 1), global);
        if (key == "file") {
            settings.file = std::move(value);
        } else if (key == "level") {
            settings.level = std::move(value);
        }
    }
    return settings;
}

}  // namespace

const char* levelName(LogLevel level) {
    const auto index = static_cast<std::size_t>(level);
    return index < std::size(kLevelNames) ? kLevelNames[index] : "UNKNOWN";
}

LogLevel levelFromName(const std::string& name) {
    for (LogLevel level : {DEBUG4, DEBUG3, DEBUG2, DEBUG1, DEBUG, INFO, WARNING, ERROR}) {
        if (name == levelName(level)) {
            return level;
        }
    }
    // Built with begin() directly rather than LOG_AT, so the warning skips the threshold test and
    // is written even while the threshold is ERROR.
    Log<Output2FILE>().begin(WARNING)
        << "Unknown logging level '" << name << "'. Using INFO level as default.";
    return INFO;
}

std::string NowTime() {
    const std::optional<std::string> timeOfDay = platform::localTimeOfDay();
    if (!timeOfDay) {
        return "Error in NowTime()";
    }
    // Set on the first call, so the first stamp's elapsed time is 0; the unsigned difference stays
    // right across a wrap of the tick counter (first 4294967000, now 200 gives 496).
    static const std::uint32_t firstTick = platform::tickCount();
    const auto elapsed = static_cast<std::int32_t>(platform::tickCount() - firstTick);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%03ld", static_cast<long>(elapsed % 1000));
    return *timeOfDay + fraction;
}

std::FILE*& Output2FILE::sink() {
    // Returned by reference so initLogging can replace it; LOG_AT also reads it and skips
    // statements while it is null.
    static std::FILE* stream = stderr;
    return stream;
}

void Output2FILE::write(const std::string& text) {
    std::FILE* stream = sink();
    if (stream == nullptr) {
        return;
    }
    if (stream == stderr) {
        // Through the console layer, which gives a Windows console the line as UTF-16.
        platform::writeToConsole(2, text);
        return;
    }
    std::fprintf(stream, "%s", text.c_str());
    std::fflush(stream);
}

void initLogging(const std::string& folder) {
    static std::atomic_flag done = ATOMIC_FLAG_INIT;
    // test_and_set lets only the first call through; any later call returns at once, even if the
    // first one found no settings.
    if (done.test_and_set()) {
        return;
    }
    const std::filesystem::path settingsPath =
        platform::pathFromUtf8(joinInFolder(folder, "logger"));
    std::error_code error;
    // The error_code overload turns a missing or unreachable path into false instead of an
    // exception.
    if (!std::filesystem::is_regular_file(settingsPath, error)) {
        return;
    }
    std::ifstream settingsFile(settingsPath);
    if (!settingsFile) {
        return;
    }
    const LoggerSettings settings = readSettings(settingsFile);
    std::FILE* logFile = platform::openForAppending(joinInFolder(folder, settings.file));
    if (logFile == nullptr) {
        return;
    }
    // The threshold first: an unknown level's warning still goes to the old sink.
    Log<Output2FILE>::threshold = levelFromName(settings.level);
    Output2FILE::sink() = logFile;
}

}  // namespace quorin::common::cloud
