/*
 * Tests the logging module in two ways. In-process cases use CapturedLog, built with a threshold,
 * to collect what is written while they check level names, the unknown-name warning, LOG_AT's line
 * layout, filtering and statement shape. Program cases copy the log_probe program into a fresh
 * folder that holds the case's "logger" file, run it, and inspect its standard error and the log
 * file beside it, because initLogging takes effect only once per process. Every expected line is a
 * regular expression built from kStamp.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/logging.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"

namespace quorin::common::cloud {
namespace {

using test::CapturedLog;

using test::readFile;
using test::TempDir;
using test::writeFile;


// Regex fragment that opens every log line: a dash, a space, hours, minutes and seconds, and
// exactly three millisecond digits. It is concatenated into patterns, so its backslashes are regex
// escapes rather than text.
const std::string kStamp = R"(- \d\d:\d\d:\d\d\.\d{3} )";

TEST(LogLevels, NamesAndExactCaseSensitiveLookup) {
    const std::vector<std::pair<LogLevel, std::string>> levels = {
        {ERROR, "ERROR"},   {WARNING, "WARNING"}, {INFO, "INFO"},     {DEBUG, "DEBUG"},
        {DEBUG1, "DEBUG1"}, {DEBUG2, "DEBUG2"},   {DEBUG3, "DEBUG3"}, {DEBUG4, "DEBUG4"},
    };
    // An ERROR threshold does not hide the unknown-name warning, as the next test shows, so an
    // empty capture proves that none of the eight exact names warned.
    CapturedLog log(ERROR);
    for (const auto& [level, name] : levels) {
        EXPECT_EQ(levelName(level), name);
        EXPECT_EQ(levelFromName(name), level);
    }
    EXPECT_EQ(log.text(), "") << "known names must not warn";
}

TEST(LogLevels, UnknownNameWarnsWhateverTheThresholdAndGivesInfo) {
    CapturedLog log(ERROR);
    // Each name misses a known one by case, by a leading space or by an unlisted suffix, or is
    // empty; each must give INFO.
    for (const std::string name : {"debug", " INFO", "DEBUG5", ""}) {
        EXPECT_EQ(levelFromName(name), INFO) << name;
    }
    const std::string text = log.text();
    // Anchored at "^", so the warning for 'debug' must be the very first thing written, with its
    // own stamp; the dots are escaped because a bare dot matches any character.
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^" + kStamp +
                         "WARNING: Unknown logging level 'debug'\\. Using INFO level as default\\.\n")))
        << text;
    // The empty name still warns, with nothing between the apostrophes; a plain find is enough
    // because its position is not checked.
    EXPECT_NE(text.find("Unknown logging level ''. Using INFO level as default.\n"),
              std::string::npos);
}

TEST(LogAt, LineLayoutWithOneTabPerDebugLevelAboveDebug) {
    CapturedLog log(DEBUG4);
    LOG_AT(INFO) << "Initializing Dialog";
    LOG_AT(DEBUG) << "d" << 0;
    LOG_AT(DEBUG1) << "d" << 1;
    LOG_AT(DEBUG2) << "d" << 2;
    LOG_AT(DEBUG4) << "d" << 4;
    // DEBUG has no tab, DEBUG1 one, DEBUG2 two and DEBUG4 four, each placed after "LEVEL: " and
    // before the message. With regex_match, the final "$" rules out any extra line.
    const std::regex expected("^" + kStamp + "INFO: Initializing Dialog\n" +       //
                              kStamp + "DEBUG: d0\n" +                             //
                              kStamp + "DEBUG1: \td1\n" +                          //
                              kStamp + "DEBUG2: \t\td2\n" +                        //
                              kStamp + "DEBUG4: \t\t\t\td4\n$");
    EXPECT_TRUE(std::regex_match(log.text(), expected)) << log.text();
}

TEST(LogAt, FilteredStatementsWriteNothingAndEvaluateNoOperand) {
    // Threshold INFO drops both DEBUG statements. The counter ends at 1 and the kept line prints
    // 1, so the filtered operands were never called, not called and then discarded.
    CapturedLog log(INFO);
    int evaluated = 0;
    const auto operand = [&evaluated] { return ++evaluated; };
    LOG_AT(DEBUG) << operand();
    LOG_AT(DEBUG4) << operand();
    LOG_AT(WARNING) << "kept " << operand();
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(std::regex_match(log.text(), std::regex("^" + kStamp + "WARNING: kept 1\n$")))
        << log.text();
}

TEST(LogAt, NullSinkWritesNothingAndEvaluatesNothing) {
    CapturedLog log(DEBUG4);
    // Clears the sink that CapturedLog installed. Even an ERROR statement must then skip its
    // operand, and a direct write must return without writing.
    Output2FILE::sink() = nullptr;
    int evaluated = 0;
    LOG_AT(ERROR) << ++evaluated;
    Output2FILE::write("direct\n");
    EXPECT_EQ(evaluated, 0);
}

TEST(LogAt, BindsAsOneStatementInsideIfElse) {
    CapturedLog log(INFO);
    bool elseTaken = false;
    const bool condition = false;
    // LOG_AT must expand to a single statement that leaves the following else to this if. An
    // expansion ending in its own unbraced if would take the else, and the flag would stay false.
    if (condition)
        LOG_AT(INFO) << "then";
    else
        elseTaken = true;
    EXPECT_TRUE(elseTaken);
    EXPECT_EQ(log.text(), "");
}

TEST(LogAt, MessageBytesAreWrittenUnchanged) {
    CapturedLog log(INFO);
    // The message holds non-ASCII bytes and printf-style percent sequences, and the output must
    // carry the same bytes, so the message is never treated as a format string.
    LOG_AT(INFO) << "Gr\xC3\xB6\xC3\x9F" "e %s %n";
    EXPECT_NE(log.text().find("INFO: Gr\xC3\xB6\xC3\x9F" "e %s %n\n"), std::string::npos);
}

// initLogging runs once per process and the first time stamp is process-wide, so each case
// runs a small program that lives in a temporary folder with the case's "logger" file.
class LoggingProgram : public testing::Test {
protected:
    // The probe reads its settings from its own folder and writes its log there, so a copy in a
    // fresh temporary folder gives each case its own settings file and log.
    void SetUp() override {
        program_ = folder_ / "log_probe";
        std::filesystem::copy_file(LOG_PROBE_PATH, program_);
    }

    test::ProgramResult run(const std::vector<std::string>& arguments = {}) {
        return test::runProgram(program_, arguments, std::filesystem::temp_directory_path());
    }
    std::string logText(const std::string& name = "cloud.log") { return readFile(folder_ / name); }

    TempDir folder_;
    std::filesystem::path program_;
};

// What the probe logs: one line at each level, "line ERROR" ... "line DEBUG4".
std::string linePattern(const std::string& level, const std::string& tabs = "") {
    // Example: linePattern("DEBUG2", "\t\t") matches a stamp, "DEBUG2: ", two tabs, "line DEBUG2"
    // and a newline, which is the probe's DEBUG2 line as LOG_AT lays it out.
    return kStamp + level + ": " + tabs + "line " + level + "\n";
}

TEST_F(LoggingProgram, WithoutSettingsFileOnlyErrorsReachStandardError) {
    // With no "logger" file no log file is created. Only the ERROR line reaches standard error,
    // and the run's first stamp shows 000 milliseconds.
    const auto result = run();
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "cloud.log"));
    EXPECT_TRUE(std::regex_match(result.standardError,
                                 std::regex("^- \\d\\d:\\d\\d:\\d\\d\\.000 ERROR: line ERROR\n$")))
        << result.standardError;
}

TEST_F(LoggingProgram, EmptySettingsFileLogsInfoToCloudLog) {
    // An empty settings file sends output to cloud.log at the INFO threshold: ERROR, WARNING and
    // INFO in that order, no DEBUG lines, and nothing on standard error.
    writeFile(folder_ / "logger", "");
    const auto result = run();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.standardError, "");
    EXPECT_TRUE(std::regex_match(
        logText(), std::regex("^- \\d\\d:\\d\\d:\\d\\d\\.000 ERROR: line ERROR\n" +
                              linePattern("WARNING") + linePattern("INFO") + "$")))
        << logText();
}

TEST_F(LoggingProgram, SpacedKeysAndValuesAndWindowsLineEnds) {
    // Spaces and tabs around keys and values are trimmed, the CR of each line end is dropped, and
    // the section line and the ';' line are ignored. The later level line wins, so the threshold
    // is DEBUG2, and the log appears only in "my log.txt", with its inner space kept.
    writeFile(folder_ / "logger",
              "[logging]\r\n; comment = ignored\r\n  level  =  DEBUG4 \r\n  level = DEBUG2 \r\n"
              "File = other.log\r\nfile\t=\tmy log.txt\t\r\n");
    ASSERT_EQ(run().exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "cloud.log"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "other.log"));
    const std::string text = logText("my log.txt");
    EXPECT_TRUE(std::regex_search(text, std::regex(linePattern("DEBUG2", "\t\t"))));
    EXPECT_EQ(text.find("DEBUG3"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LoggingProgram, LowerCaseLevelWarnsOnStandardErrorNotInTheFile) {
    // The lower-case name is unknown, so the level falls back to INFO. The warning appears only on
    // standard error and never in cloud.log.
    writeFile(folder_ / "logger", "level=debug\n");
    const auto result = run();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_TRUE(std::regex_match(
        result.standardError,
        std::regex("^- \\d\\d:\\d\\d:\\d\\d\\.000 WARNING: Unknown logging level 'debug'\\. "
                   "Using INFO level as default\\.\n$")))
        << result.standardError;
    const std::string text = logText();
    EXPECT_EQ(text.find("Unknown"), std::string::npos);
    EXPECT_TRUE(std::regex_search(text, std::regex(linePattern("INFO"))));
    EXPECT_EQ(text.find("DEBUG"), std::string::npos);
}

TEST_F(LoggingProgram, EmptyFileValueNamesTheFolderSoLoggingStaysOff) {
    // An empty file value leaves a path that names the folder, which cannot be opened as a log, so
    // level=DEBUG is not applied either and only the ERROR line reaches standard error.
    writeFile(folder_ / "logger", "file=\nlevel=DEBUG\n");
    const auto result = run();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_TRUE(std::regex_match(result.standardError, std::regex("^" + linePattern("ERROR") + "$")))
        << result.standardError;
    // Two entries, the probe and "logger", mean no log file of any name was created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()),
                            std::filesystem::directory_iterator()),
              2)
        << "only the program and its settings file";
}

TEST_F(LoggingProgram, FileValueKeepsEverythingAfterTheFirstEquals) {
    // Only the first '=' separates key from value, so the file name is "a=b.log".
    writeFile(folder_ / "logger", "file=a=b.log\n");
    ASSERT_EQ(run().exitCode, 0);
    EXPECT_TRUE(std::regex_search(logText("a=b.log"), std::regex(linePattern("INFO"))));
}

TEST_F(LoggingProgram, SecondInitIsIgnoredEvenAfterTheSettingsChange) {
    writeFile(folder_ / "logger", "level=INFO\n");
    // The probe rewrites "logger" with these settings, calls initLogging again and logs a second
    // round. No second.log and no DEBUG line show that the second call changed nothing.
    const auto result = run({"--reinit-with", "file=second.log\nlevel=DEBUG4\n"});
    ASSERT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "second.log"));
    const std::string text = logText();
    EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
    EXPECT_TRUE(std::regex_search(text, std::regex(linePattern("INFO") + linePattern("ERROR"))))
        << "the probe logs a second round after re-initialising: " << text;
}

TEST_F(LoggingProgram, SecondRunAppendsAndEachRunStartsAtZeroMilliseconds) {
    writeFile(folder_ / "logger", "level=WARNING\n");
    ASSERT_EQ(run().exitCode, 0);
    ASSERT_EQ(run().exitCode, 0);
    // The pattern is one run's lines twice over. That shows the second run appended to cloud.log
    // instead of truncating it, and that each run's first line has 000 milliseconds.
    const std::string run = "- \\d\\d:\\d\\d:\\d\\d\\.000 ERROR: line ERROR\n" + linePattern("WARNING");
    EXPECT_TRUE(std::regex_match(logText(), std::regex("^" + run + run + "$"))) << logText();
}

TEST_F(LoggingProgram, UnopenableLogFileLeavesLoggingUnconfigured) {
    // A folder named "taken" stands where the log file should be, so opening it fails. Although
    // DEBUG4 was requested, standard error still shows only the ERROR line.
    std::filesystem::create_directory(folder_ / "taken");
    writeFile(folder_ / "logger", "file=taken\nlevel=DEBUG4\n");
    const auto result = run();
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_TRUE(std::regex_match(result.standardError, std::regex("^" + kStamp + "ERROR: line ERROR\n$")));
}

}  // namespace
}  // namespace quorin::common::cloud
