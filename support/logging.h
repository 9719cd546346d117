#pragma once

// A line logger: every statement writes exactly one line, flushed at once.
//
//     LOG_AT(INFO) << "Downloading " << url;
//
// Until initLogging() finds a "logger" settings file beside the program, only ERROR lines are
// written, to standard error. A filtered statement costs one comparison and evaluates none of
// its operands. The logger has no lock: each line goes out in one stdio call, whose per-stream
// lock keeps lines of different threads whole; on standard error in one write of the console
// layer (platform/console.h).

#include <cstdio>
#include <sstream>
#include <string>

// <windows.h> defines ERROR as 0 (wingdi.h, which even WIN32_LEAN_AND_MEAN brings), and curl's
// header includes it: the level of that name is ours. Where <windows.h> comes after this header,
// LOG_AT(ERROR) still works, since 0 is ERROR's value.
#ifdef ERROR
#undef ERROR
#endif

namespace quorin::common::cloud {

enum LogLevel { ERROR = 0, WARNING, INFO, DEBUG, DEBUG1, DEBUG2, DEBUG3, DEBUG4 };

// "ERROR" ... "DEBUG4".
const char* levelName(LogLevel level);

// Exact, case-sensitive match of a level name. Any other text yields INFO, after a WARNING line
// "Unknown logging level '<name>'. Using INFO level as default." written to the current sink
// regardless of the threshold.
LogLevel levelFromName(const std::string& name);

// "HH:MM:SS.mmm" where mmm counts milliseconds since the process's first time stamp (modulo
// 1000), so a run's first stamp ends in ".000". "Error in NowTime()" when the clock fails.
std::string NowTime();

// Output policy: the process-wide sink, standard error until initLogging() opens a log file.
class Output2FILE {
public:
    static std::FILE*& sink();
    // One formatted write of the whole line, then a flush; errors are ignored.
    static void write(const std::string& text);
};

// One log line being composed; the destructor writes it through the policy.
template <typename Output>
class Log {
public:
    Log() = default;
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    virtual ~Log() {
        try {
            line_ << '\n';
            Output::write(line_.str());
        } catch (...) {
            // A log statement never throws because of the log.
        }
    }

    // Writes the line header ("- HH:MM:SS.mmm LEVEL: " and one tab per DEBUG level above DEBUG)
    // and returns the stream for the message operands.
    std::ostringstream& begin(LogLevel level) {
        line_ << "- " << NowTime() << ' ' << levelName(level) << ": ";
        for (int tabs = level - DEBUG; tabs > 0; --tabs) {
            line_ << '\t';
        }
        return line_;
    }

    // Constant-initialised, so the level test needs no guard. Written only by initLogging().
    static inline LogLevel threshold = ERROR;

private:
    std::ostringstream line_;
};

// Reads "<folder>/logger" once per process: keys "file" (default "cloud.log", relative to
// `folder`) and "level" (default "INFO"). The folder and the file are named in UTF-8. Without a readable settings file, or when the log file
// cannot be opened for appending, logging stays as it was.
void initLogging(const std::string& folder);

}  // namespace quorin::common::cloud

#define LOG_AT(level)                                                                          \
    if (!(::quorin::common::cloud::Log<::quorin::common::cloud::Output2FILE>::threshold >=     \
              (level) &&                                                                       \
          ::quorin::common::cloud::Output2FILE::sink() != nullptr)) {                          \
    } else                                                                                     \
        ::quorin::common::cloud::Log<::quorin::common::cloud::Output2FILE>().begin(            \
            static_cast<::quorin::common::cloud::LogLevel>(level))
