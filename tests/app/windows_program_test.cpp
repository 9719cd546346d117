// bootstrap.exe end to end under Wine: the Linux reference service (or, where a transfer must
// stall or lie on purpose, the scripted server) at https://localhost, a copy stamped by the
// stamp tool with trusted-roots.pem and a "logger" beside it, the console front end, and small
// Windows programs standing for the product's post-download and start programs.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/app/wine_product.h"
#include "tests/http/test_https_server.h"
#include "tests/service/service_process.h"
#include "tests/support/md5_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/folder_tree.h"
#include "tests/test_util/non_ascii_names.h"
#include "tests/test_util/owned_process.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/wine_session.h"

namespace quorin::test {
namespace {

namespace fs = std::filesystem;

// The bytes of `stamped` that differ from `original`, one text per run of changed bytes.
std::multiset<std::string> changedRuns(const std::string& original, const std::string& stamped) {
    // The result is a multiset, so two equal runs at different places count twice and the
    // comparison between two programs also checks how often each changed value was written; the
    // order of the runs is lost.
    std::multiset<std::string> runs;
    // A different size means bytes were inserted or removed, so offsets no longer line up; one
    // marker text stands for the whole difference instead of a byte-by-byte walk.
    if (original.size() != stamped.size()) {
        runs.insert("(the size changed)");
        return runs;
    }
    // The index moves either by one over equal bytes or to the end of a changed run, so each byte
    // is looked at once.
    for (std::size_t i = 0; i < original.size();) {
        if (original[i] == stamped[i]) {
            ++i;
            continue;
        }
        // Grows `end` over the bytes that differ; for "abcde" stamped as "aXYde" the run starts at
        // 1, ends at 3, and "XY" is recorded.
        std::size_t end = i;
        while (end < original.size() && original[end] != stamped[end]) {
            ++end;
        }
        // The run is taken from `stamped`, so the set holds the new values written, not the bytes
        // they replaced.
        runs.insert(stamped.substr(i, end - i));
        i = end;
    }
    return runs;
}

// A manual proxy in the Wine user's Internet settings for as long as it lives: the
// "DefaultConnectionSettings" record that Windows' Internet options write (version 0x46, flags
// direct | named proxy, then the proxy, an empty bypass list and no script address).
class InternetSettingsProxy {
public:
    InternetSettingsProxy(const WineSession& wine, const std::string& proxy) : wine_(wine) {
        std::string record = littleEndian(0x46) + littleEndian(1) + littleEndian(0x3) +
                             littleEndian(static_cast<std::uint32_t>(proxy.size())) + proxy +
                             littleEndian(0) + littleEndian(0) + std::string(32, '\0');
        // /f overwrites a value left from an earlier run without reg asking for confirmation,
        // which would otherwise block a run with no one to answer.
        const ProgramResult added = wine_.runBuiltIn(
            {"reg", "add", kKey, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d",
             hexOf(record), "/f"});
        // Throwing here fails the test before the program runs, so a missing proxy setting is
        // never mistaken for the program ignoring it.
        if (added.exitCode != 0) {
            throw std::runtime_error("reg add failed: " + added.standardOutput +
                                     added.standardError);
        }
    }
    // Not copyable: each copy's destructor would delete the same registry value.
    InternetSettingsProxy(const InternetSettingsProxy&) = delete;
    InternetSettingsProxy& operator=(const InternetSettingsProxy&) = delete;
    // The value is deleted when the object goes, so later tests of the shared prefix run without
    // the proxy; a failed delete is not checked, so the destructor never throws.
    ~InternetSettingsProxy() {
        wine_.runBuiltIn({"reg", "delete", kKey, "/v", "DefaultConnectionSettings", "/f"});
    }

private:
    static constexpr const char* kKey =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

    // Lowest byte first: 0x46 becomes the bytes 46 00 00 00.
    static std::string littleEndian(std::uint32_t value) {
        std::string bytes;
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        }
        return bytes;
    }
    // Two lowercase hex digits per byte, high nibble first, the form reg add takes for REG_BINARY
    // data; the byte 0x46 becomes "46".
    static std::string hexOf(const std::string& bytes) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (const char c : bytes) {
            // Through unsigned char, so bytes above 0x7F shift as 0 to 255 rather than as negative
            // values.
            const auto byte = static_cast<unsigned char>(c);
            text += digits[byte >> 4];
            text += digits[byte & 0xF];
        }
        return text;
    }

    const WineSession& wine_;
};

// `text` as UTF-16LE, as a Unicode .reg file holds it.
std::string utf16le(const std::wstring& text) {
    std::string bytes;
    // Writes one 16-bit code unit low byte first, as UTF-16LE needs.
    const auto unit = [&bytes](std::uint32_t value) {
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>(value >> 8);
    };
    for (const wchar_t c : text) {
        const auto point = static_cast<std::uint32_t>(c);
        // A code point above 0xFFFF, held in one wchar_t where wchar_t is 32 bits wide, is split
        // into a surrogate pair: U+1F4C1 gives 0xF4C1 after the subtraction, its top ten bits 0x3D
        // make 0xD83D and its low ten bits 0xC1 make 0xDCC1.
        if (point >= 0x10000) {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            unit(point);
        }
    }
    return bytes;
}

// The Wine user's desktop, local application data and temporary folder moved into folders of
// their profile whose names no ANSI code page holds, for as long as the object lives; the
// registry values are put back as they were (exported first) and the folders removed.
class NonAsciiUserFolders {
  public:
    // The profile folder is the desktop's parent, so the new folders are made beside the current
    // desktop inside the same user's profile.
    NonAsciiUserFolders(const WineSession& wine, const fs::path& scratch)
        : wine_(wine), profile_(wine.desktop().parent_path()) {
        // All three keys are exported before anything changes, so the destructor can put back the
        // values as they were; they are saved as saved-0.reg, saved-1.reg and saved-2.reg, because
        // the size is read before each push.
        for (const char* key : {kShellFolders, kResolvedShellFolders, kEnvironment}) {
            saved_.push_back(scratch / ("saved-" + std::to_string(saved_.size()) + ".reg"));
            reg({"export", key, windowsPath(saved_.back()), "/y"});
        }
        // Removed first so that folders left by an earlier, interrupted run start out empty.
        for (const test::NonAsciiName* folder : {&desktop_, &localAppData_, &temp_}) {
            fs::remove_all(profile_ / folder->utf8);
            fs::create_directories(profile_ / folder->utf8);
        }
        const fs::path moved = scratch / "moved.reg";
        // The bytes FF FE are the UTF-16LE byte order mark; with it reg import reads the file as
        // Unicode, which the non-ASCII folder names need.
        writeFile(moved, "\xFF\xFE" + utf16le(movedFolders()));
        reg({"import", windowsPath(moved)});
    }
    NonAsciiUserFolders(const NonAsciiUserFolders&) = delete;
    NonAsciiUserFolders& operator=(const NonAsciiUserFolders&) = delete;
    ~NonAsciiUserFolders() {
        // Re-importing each export writes the saved values back over the moved ones; the result of
        // reg is not checked, so the destructor does not throw.
        for (const fs::path& saved : saved_) {
            wine_.runBuiltIn({"reg", "import", windowsPath(saved)});
        }
        for (const test::NonAsciiName* folder : {&desktop_, &localAppData_, &temp_}) {
            // The error_code overload keeps remove_all from throwing out of a destructor.
            std::error_code ignored;
            fs::remove_all(profile_ / folder->utf8, ignored);
        }
    }

    fs::path desktop() const { return profile_ / desktop_.utf8; }
    fs::path localAppData() const { return profile_ / localAppData_.utf8; }
    fs::path temp() const { return profile_ / temp_.utf8; }

  private:
    static constexpr const char* kShellFolders =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell "
        "Folders";
    // Where the shell writes down the folders it resolved; put back too, so that nothing of the
    // moved folders outlives the object.
    static constexpr const char* kResolvedShellFolders =
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
    static constexpr const char* kEnvironment = "HKEY_CURRENT_USER\\Environment";

    // Widens byte by byte, so it is meant only for ASCII text such as the registry key names.
    static std::wstring wideAscii(std::string_view text) {
        return std::wstring(text.begin(), text.end());
    }
    // A Unicode .reg file that points the values at the folders: C:\users\<user>\<name>, with
    // its backslashes doubled.
    std::wstring movedFolders() const {
        // In a .reg string value a backslash is written as two, hence the doubled separators in
        // the literal.
        const std::wstring user =
            L"C:\\\\users\\\\" + wideAscii(profile_.filename().string()) + L"\\\\";
        const auto value = [&user](const wchar_t* name, const test::NonAsciiName& folder) {
            return L"\"" + std::wstring(name) + L"\"=\"" + user + folder.wide + L"\"\r\n";
        };
        // The header line, blank line and bracketed key names are what reg import expects; TEMP
        // and TMP both point at the same new temporary folder.
        return L"Windows Registry Editor Version 5.00\r\n\r\n[" + wideAscii(kShellFolders) +
               L"]\r\n" + value(L"Desktop", desktop_) + value(L"Local AppData", localAppData_) +
               L"\r\n[" + wideAscii(kEnvironment) + L"]\r\n" + value(L"TEMP", temp_) +
               value(L"TMP", temp_);
    }
    // Takes the arguments by value so "reg" can be put in front; after that insert, arguments[1]
    // is the subcommand named in the error.
    void reg(std::vector<std::string> arguments) const {
        arguments.insert(arguments.begin(), "reg");
        const ProgramResult result = wine_.runBuiltIn(arguments);
        // A failed export or import throws from the constructor, so the test stops before it runs
        // against half-moved folders.
        if (result.exitCode != 0) {
            throw std::runtime_error("wine reg " + arguments[1] +
                                     " failed: " + result.standardOutput + result.standardError);
        }
    }

    const WineSession& wine_;
    fs::path profile_;
    std::vector<fs::path> saved_;
    const test::NonAsciiName desktop_{"desktop",
                                      test::utf8Text(u8"Schreibtisch J\u00FCrgen \u684C\u9762"),
                                      L"Schreibtisch J\u00FCrgen \u684C\u9762"};
    const test::NonAsciiName localAppData_{"local",
                                           test::utf8Text(u8"Lokale Daten Jos\u00E9 \U0001F4C1"),
                                           L"Lokale Daten Jos\u00E9 \U0001F4C1"};
    const test::NonAsciiName temp_{"temp", test::utf8Text(u8"Tempor\u00E4r \u65E5\u672C"),
                                   L"Tempor\u00E4r \u65E5\u672C"};
};

class WindowsProgramTest : public testing::Test {
protected:
    // One prefix for every test of the build (CTest runs each in a process of its own, and
    // making a prefix takes a while); each test empties the desktop and download folder first.
    static void SetUpTestSuite() {
        // Making the Wine prefix can throw; the message is kept instead of thrown so that each
        // test reports it.
        try {
            wine_ = std::make_unique<WineSession>(WINE_TEST_PREFIX);
        } catch (const std::exception& error) {
            setUpFailure_ = error.what();  // failed in each test: a failed set-up is no skip
        }
    }
    static void TearDownTestSuite() { wine_.reset(); }

    void SetUp() override {
        // With no session every test fails here with the kept message, rather than crashing on a
        // null wine_.
        ASSERT_TRUE(wine_) << setUpFailure_;
        fs::create_directories(work_);
        // The file set's data folder is named after the refid SET1, which the stamped copies and
        // the download folder name also use.
        fs::create_directories(data_ / "SET1");
        // Each test starts on an empty desktop and without the last one's download folder.
        fs::remove_all(wine_->desktop());
        fs::create_directories(wine_->desktop());
        fs::remove_all(downloadFolder());
    }

    // Runs the reference service on the test's data folder; tests that need a stalling or lying
    // server use TestHttpsServer instead and never call this.
    void startService() { service_ = product_.startService(); }
    fs::path stampedCopy(const std::string& baseUrl, const fs::path& caFile) {
        return product_.stampedCopy(STAMP_TOOL_PATH, BOOTSTRAP_EXE_PATH, baseUrl, caFile);
    }
    // The marker file is named by its Windows path, since the marker programs run inside Wine and
    // open it from there.
    ProgramResult run(const fs::path& program, const std::vector<std::string>& arguments) {
        return wine_->run(program, arguments, work_,
                          {{"QUORIN_TEST_MARKERS", windowsPath(root_ / "markers")}});
    }
    std::string programLog() const { return product_.programLog(); }

    // The product: an installer archive (autorun.inf, start program, post-download program), an
    // archive with "#" in its name, a reference file and a readme.
    void addProduct(const std::string& open) {
        // The same marker program's bytes serve as start.exe and as install/postdownload.exe; each
        // one writes its own file name, so the lines tell which one ran.
        const std::string marker = readFile(MARKER_PROGRAM_PATH);
        ArchiveBuilder(data_ / "SET1/setup.zip")
            .add("autorun.inf", "[autorun]\r\nOPEN=" + open + "\r\n")
            .add("start.exe", marker)
            .add("install/postdownload.exe", marker);
        // The first test expects this archive's entries under program/data/ in the delivered tree.
        ArchiveBuilder(data_ / "SET1/program#data#content.zip")
            .add("zelto.dat", sampleContent(300000))
            .add("docs/manual.txt", "manual");
        writeFile(data_ / "SET1/reference", "reference data");
        writeFile(data_ / "SET1/readme.txt", "read me");
    }

    // Where the program keeps a file set's download while it runs; the folder name ends in the
    // refid SET1.
    fs::path downloadFolder() const { return wine_->localAppData() / "Temp/quorin_dlSET1"; }
    // Every entry on the desktop counts, because SetUp empties the desktop, so a delivered product
    // shows up as the only entry.
    std::vector<fs::path> installerFolders() const {
        std::vector<fs::path> folders;
        for (const auto& entry : fs::directory_iterator(wine_->desktop())) {
            folders.push_back(entry.path());
        }
        return folders;
    }
    // An absent file reads as an empty string, so a test can assert that no program was started at
    // all.
    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }
    // Polls with eventually rather than reading once, so a line written after run() returns still
    // counts.
    bool marked(const std::string& line) const {
        return eventually([&] { return markers().find(line) != std::string::npos; });
    }

    // Static, so the one Wine session outlives each test and is shared by all the tests of the
    // suite.
    static std::unique_ptr<WineSession> wine_;
    static std::string setUpFailure_;
    // Declared before work_, data_ and product_, which are built from its path; members are
    // initialised in declaration order.
    TempDir root_;
    fs::path work_ = root_ / "work";
    fs::path data_ = root_ / "data";
    WineProduct product_{root_.path(), data_};
    std::unique_ptr<ServiceProcess> service_;
};

std::unique_ptr<WineSession> WindowsProgramTest::wine_;
std::string WindowsProgramTest::setUpFailure_;

TEST_F(WindowsProgramTest, DeliversTheProductToTheDesktopAndStartsItsPrograms) {
    // The quoted argument is split by the started program's command line parsing, so the marker
    // line reads "start.exe --welcome Zelto Demo" without quotes.
    addProduct("start.exe --welcome \"Zelto Demo\"");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), TestCa::shared().caFile());

    const ProgramResult result = run(program, {"--console", "--yes"});

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog();
    EXPECT_NE(result.standardOutput.find("Download complete."), std::string::npos)
        << result.standardOutput;
    // Exactly one folder on the desktop: the delivered product and nothing else.
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(treeOf(installerFolders()[0]),
              (std::set<std::string>{"autorun.inf", "start.exe", "install/",
                                     "install/postdownload.exe", "program/", "program/data/",
                                     "program/data/zelto.dat", "program/data/docs/",
                                     "program/data/docs/manual.txt", "reference", "readme.txt",
                                     "cloudfiles/", "cloudfiles/reference"}));
    // The 300000 sample bytes from the archive arrive unchanged.
    EXPECT_EQ(readFile(installerFolders()[0] / "program/data/zelto.dat"), sampleContent(300000));
    // Unpacked while the download went on, and moved into place on the desktop.
    EXPECT_NE(programLog().find("while the download goes on"), std::string::npos) << programLog();
    EXPECT_EQ(programLog().find("stays where it is"), std::string::npos) << programLog();
    EXPECT_TRUE(marked("postdownload.exe\n")) << markers();
    EXPECT_TRUE(marked("start.exe --welcome Zelto Demo\n")) << markers();
    // The download folder is gone once the product has been moved to the desktop.
    EXPECT_FALSE(fs::exists(downloadFolder())) << programLog();
    EXPECT_NE(programLog().find("Passed md5 check"), std::string::npos) << programLog();
}

// A user whose desktop, local application data and temporary folder have names no ANSI code
// page holds, and a file set whose files, archive entries and start program have such names.
TEST_F(WindowsProgramTest, DeliversNonAsciiNamesIntoNonAsciiUserFolders) {
    // Lives for the whole test, so the program runs with the moved folders and the registry is put
    // back at the test's end.
    const NonAsciiUserFolders folders(*wine_, root_.path());
    const std::string programs = test::utf8Text(u8"Programme f\u00FCr Jos\u00E9");
    const std::string overview = test::utf8Text(u8"Handbuch/\u00DCbersicht.txt");
    const std::string size = test::utf8Text(u8"Gr\u00F6\u00DFe.txt");
    const std::string marker = readFile(MARKER_PROGRAM_PATH);
    // The start program sits in a non-ASCII folder and is named in autorun.inf in quotes, because
    // that folder name contains spaces.
    ArchiveBuilder(data_ / "SET1/setup.zip")
        .add("autorun.inf", "[autorun]\r\nOPEN=\"" + programs + "\\start.exe\" --welcome Zelto\r\n")
        .add(programs + "/start.exe", marker)
        .add("install/postdownload.exe", marker)
        .add(overview, "overview");
    writeFile(data_ / "SET1" / size, "size");
    std::set<std::string> expected{"autorun.inf",
                                   programs + "/",
                                   programs + "/start.exe",
                                   "install/",
                                   "install/postdownload.exe",
                                   "Handbuch/",
                                   overview,
                                   size};
    // Each name of the shared list is written as a file holding its label, so the read-back below
    // can tell which file each one is.
    for (const test::NonAsciiName& name : test::nonAsciiNames()) {
        writeFile(data_ / "SET1" / name.utf8, name.label);
        expected.insert(name.utf8);
    }
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), TestCa::shared().caFile());

    const ProgramResult result = run(program, {"--console", "--yes"});

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << result.standardError << programLog();
    std::vector<fs::path> delivered;
    // The product is looked for on the moved desktop; the session's usual desktop must stay empty.
    for (const auto& entry : fs::directory_iterator(folders.desktop())) {
        delivered.push_back(entry.path());
    }
    ASSERT_EQ(delivered.size(), 1u) << programLog();
    EXPECT_EQ(treeOf(delivered[0]), expected);
    EXPECT_EQ(readFile(delivered[0] / overview), "overview");
    EXPECT_EQ(readFile(delivered[0] / size), "size");
    for (const test::NonAsciiName& name : test::nonAsciiNames()) {
        EXPECT_EQ(readFile(delivered[0] / name.utf8), name.label);
    }
    EXPECT_TRUE(marked("postdownload.exe\n")) << markers();
    EXPECT_TRUE(marked("start.exe --welcome Zelto\n")) << markers();
    EXPECT_TRUE(installerFolders().empty());
    // The program uses the moved local application data folder: its Temp holds the download, which
    // is gone again once the product is delivered.
    EXPECT_TRUE(fs::exists(folders.localAppData() / "Temp")) << programLog();
    EXPECT_FALSE(fs::exists(folders.localAppData() / "Temp/quorin_dlSET1")) << programLog();
    EXPECT_TRUE(fs::exists(folders.temp() / "quorin")) << programLog();
}

// Where a PE file keeps its header checksum: the optional header's 64th byte on.
std::size_t peChecksumOffset(const std::string& program) {
    // The four bytes at 0x3C give the offset of the PE header, read little-endian.
    std::size_t header = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        header |= static_cast<std::size_t>(static_cast<unsigned char>(program.at(0x3C + i)))
                  << (8 * i);
    }
    // Past the four-byte "PE\0\0" signature and the 20-byte file header comes the optional header,
    // whose checksum is at byte 64; with the header at 0x80 that is 0xD8.
    return header + 4 + 20 + 64;
}

// The stamp tool finds the fields of the Windows program and fills them as it fills the Linux
// program's: the same values, and nothing else of either file changes but the Windows program's
// header checksum, which the tool brings up to date.
TEST_F(WindowsProgramTest, TheStampToolFillsTheWindowsProgramAsTheLinuxOne) {
    const std::vector<std::string> options{
        "--refid", "SET1", "--base-url", "https://files.example.com:8443", "--user", "zelto",
        "--password-file", (root_ / "password").string(), "--own-host-marker", ".example.com",
        "--proxy-help-address", "https://example.com/proxy-help"};
    // Index 0 is the Windows program, index 1 the Linux program, in the order of `templates`.
    std::multiset<std::string> changed[2];
    const fs::path templates[2] = {BOOTSTRAP_EXE_PATH, BOOTSTRAP_PATH};
    for (int i = 0; i < 2; ++i) {
        std::vector<std::string> arguments{templates[i].string(), (root_ / "stamped").string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        const ProgramResult stamped = runProgram(STAMP_TOOL_PATH, arguments, work_);
        ASSERT_EQ(stamped.exitCode, 0) << stamped.standardError;
        const std::string original = readFile(templates[i]);
        std::string copy = readFile(root_ / "stamped");
        // Only the Windows program has a PE checksum; copying its original four bytes back leaves
        // the stamped fields as the only differences.
        if (i == 0) {
            const std::size_t checksum = peChecksumOffset(original);
            copy.replace(checksum, 4, original, checksum, 4);
        }
        changed[i] = changedRuns(original, copy);
        fs::remove(root_ / "stamped");
    }
    // An empty result would also match the Linux one; this check makes sure the tool changed
    // something at all.
    EXPECT_FALSE(changed[0].empty());
    EXPECT_EQ(changed[0], changed[1]);
    bool found = false;
    // The base URL must appear inside one changed run, which shows the fields were filled with the
    // given values.
    for (const std::string& run : changed[0]) {
        found = found || run.find("files.example.com:8443") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

TEST_F(WindowsProgramTest, BytesThatFailTheirDigestAreNeverDeliveredNorStarted) {
    const std::string content = sampleContent(200'000);
    // The listing gives the true length and the MD5 of `content`, so the served bytes pass the
    // length check and only the digest can reject them.
    const std::string listing = R"({"fileset":[{"name":"setup.exe","url":"/f/setup","length":)" +
                                std::to_string(content.size()) + R"(,"md5":")" + md5Hex(content) +
                                R"("}]})";
    // Every answer carries other bytes of the same length.
    const Route lying{.body = sampleContent(200'001).substr(1)};
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", Route{.headers = {{"Content-Type", "application/json"}},
                                                .body = listing}},
                            {"/f/setup", lying}});
    const ProgramResult result =
        run(stampedCopy(server.baseUrl(), TestCa::shared().caFile()), {"--console", "--yes"});

    // Exit code 1 reports the failed run; no product folder, no kept file and no started program
    // follow.
    EXPECT_EQ(result.exitCode, 1) << result.standardOutput << programLog();
    EXPECT_NE(result.standardOutput.find("setup.exe: the downloaded bytes do not match the MD5 digest"),
              std::string::npos)
        << result.standardOutput;
    EXPECT_TRUE(installerFolders().empty());
    EXPECT_FALSE(fs::exists(downloadFolder() / "setup.exe"));
    EXPECT_EQ(markers(), "");
}

TEST_F(WindowsProgramTest, AKilledRunIsResumedByTheNextRun) {
    const std::uint64_t size = 4'000'000;
    const std::string content = generatedBytes(0, size);
    const std::string listing = R"({"fileset":[{"name":"big.bin","url":"/f/big","length":)" +
                                std::to_string(size) + R"(,"md5":")" + md5Hex(content) + R"("}]})";
    // The first request stalls after 1'000'000 bytes; `then` serves the full body to the next
    // request.
    Route stalls{.bodySize = size, .hangAfter = 1'000'000};
    stalls.then = {Route{.bodySize = size}};
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", Route{.headers = {{"Content-Type", "application/json"}},
                                                .body = listing}},
                            {"/f/big", stalls}});
    const fs::path program = stampedCopy(server.baseUrl(), TestCa::shared().caFile());
    const fs::path partial = downloadFolder() / "big.bin";

    std::uintmax_t stalledAt = 0;
    {
        // DISPLAY is emptied so the run stays on the console front end.
        OwnedProcess first("/usr/bin/env",
                           {"WINEPREFIX=" + wine_->prefix().string(), "WINEDEBUG=-all",
                            "DISPLAY=", "wine", program.string(), "--console", "--yes"},
                           {}, root_ / "first.out", {.holdStdin = true});
        std::uintmax_t last = 0;
        int steady = 0;
        // The partial file counts as stalled only when it has reached at least 900'000 bytes and
        // kept the same size for 20 polls in a row.
        ASSERT_TRUE(eventually([&] {
            const std::uintmax_t now = fs::exists(partial) ? fs::file_size(partial) : 0;
            steady = now == last ? steady + 1 : 0;
            last = now;
            return now >= 900'000 && steady >= 20;
        })) << readFile(root_ / "first.out") << programLog();
        stalledAt = last;
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(eventually([&] { return !first.running(); }));
    }
    // Checks the kill left the partial file at the stalled size, so the expected Range below
    // matches the size the next run finds.
    ASSERT_TRUE(eventually([&] { return fs::file_size(partial) == stalledAt; }));

    // The second run must pick up the partial file and finish it.
    const ProgramResult second = run(program, {"--console", "--no"});
    EXPECT_EQ(second.exitCode, 0) << second.standardOutput << programLog();
    EXPECT_NE(programLog().find("Partial file exists -- Resuming"), std::string::npos)
        << programLog();
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
    // One Range header per request for the big file, "none" where there was none; with 1'000'000
    // bytes kept the second reads "bytes=1000000-".
    std::vector<std::string> ranges;
    for (const RecordedRequest& request : server.requests()) {
        if (request.target == "/f/big") {
            ranges.push_back(request.header("Range").value_or("none"));
        }
    }
    EXPECT_EQ(ranges,
              (std::vector<std::string>{"none", "bytes=" + std::to_string(stalledAt) + "-"}));
}

// The proxy the Windows user's Internet settings name (what WinHttpGetIEProxyConfigForCurrentUser
// reads) carries every request of the run.
TEST_F(WindowsProgramTest, TheProxyOfTheUsersInternetSettingsCarriesTheRun) {
    addProduct("start.exe");
    startService();
    const fs::path program = stampedCopy(service_->baseUrl(), TestCa::shared().caFile());
    const TinyProxy proxy;
    // The setting is made after the stamped copy and lives until the test ends, so only this
    // test's run sees the proxy.
    const InternetSettingsProxy settings(*wine_, proxy.address());

    const ProgramResult result = run(program, {"--console", "--yes"});

    EXPECT_EQ(result.exitCode, 0) << result.standardOutput << programLog();
    const std::string service = byName(service_->baseUrl()).substr(std::string("https://").size());
    EXPECT_TRUE(proxy.sawConnect(service)) << proxy.log();
    EXPECT_NE(programLog().find("Set proxy for request to: " + proxy.address()), std::string::npos)
        << programLog();
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "program/data/zelto.dat"), sampleContent(300000));
}

}  // namespace
}  // namespace quorin::test
