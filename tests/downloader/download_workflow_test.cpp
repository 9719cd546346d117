#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cloud/cloud_connect.h"
#include "downloader/dialog_messages.h"
#include "downloader/downloader.h"
#include "downloader/downloader_pm.h"
#include "http/machine_id.h"
#include "platform/message_queue.h"
#include "support/deployment_values.h"
#include "support/text_encoding.h"
#include "tests/http/test_https_server.h"
#include "tests/http/trust_test_ca.h"
#include "tests/support/md5_text.h"
#include "tests/support/zip/archive_builder.h"
#include "tests/test_util/captured_log.h"
#include "tests/test_util/eventually.h"
#include "tests/test_util/run_program.h"
#include "tests/test_util/small_file_system.h"
#include "tests/test_util/temp_dir.h"
#include "tests/test_util/test_user.h"

namespace quorin::common::cloud {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::md5Hex;
using test::readFile;
using test::Route;
using test::TestHttpsServer;
using test::writeFile;

const auto* const trustTestCa = testing::AddGlobalTestEnvironment(new test::TrustTestCa);

struct Posted {
    unsigned id;
    std::string text;  // UTF-8 of a text payload, else empty
};

std::string entry(const std::string& name, const std::string& url, std::uint64_t length,
                  const std::string& md5) {
    return R"({"name":")" + name + R"(","url":")" + url + R"(","length":)" +
           std::to_string(length) + R"(,"md5":")" + md5 + R"("})";
}

Route listing(const std::vector<std::string>& entries) {
    std::string json = R"({"fileset":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json += (i > 0 ? "," : "") + entries[i];
    }
    return Route{.headers = {{"Content-Type", "application/json"}}, .body = json + "]}"};
}

// A user of the test's own (its home has a blank in its name) and the stamped values pointing at
// the test's server.
// A set of one large file, "big.bin", whose first transfer stalls after a megabyte; the next
// one sends it whole.
test::Routes stallingOnce(const std::string& content) {
    Route stalls{.bodySize = content.size(), .hangAfter = 1'000'000};
    stalls.then = {Route{.bodySize = content.size()}};
    return {{"/", Route{.body = "up"}},
            {"/dl/files", listing({entry("big.bin", "/f/big", content.size(), md5Hex(content))})},
            {"/f/big", stalls}};
}

class DownloadWorkflowTest : public testing::Test {
protected:
    void SetUp() override {
        overrideDeploymentValue(DeploymentField::RefId, "WF1");
        overrideMachineIdStore(MachineIdStore{root_ / "machine", root_ / "user", "/etc/machine-id"});
        setRetryWaitMilliseconds(10);
    }
    void TearDown() override {
        overrideDeploymentValue(DeploymentField::RefId, std::nullopt);
        overrideDeploymentValue(DeploymentField::BaseUrl, std::nullopt);
        overrideMachineIdStore(std::nullopt);
        setRetryWaitMilliseconds(2000);
    }

    void useServer(const TestHttpsServer& server) {
        overrideDeploymentValue(DeploymentField::BaseUrl, server.baseUrl());
    }

    // An installer archive whose start program and post-download program leave marker files.
    fs::path installerArchive(const std::string& open) {
        const fs::path archive = root_ / "setup.zip";
        const std::string marker = (root_ / "markers").string();
        test::EntryOptions executable;
        executable.unixMode = 0100755;
        test::ArchiveBuilder(archive)
            .add("autorun.inf", "[autorun]\nOPEN=" + open + "\n")
            .add("setup.sh", "#!/bin/sh\necho \"setup $*\" >> '" + marker + "'\n", executable)
            .add("install/postdownload.exe", "#!/bin/sh\necho \"post $*\" >> '" + marker + "'\n",
                 executable);
        return archive;
    }
    Route archiveRoute(const fs::path& archive) { return Route{.bodyFile = archive}; }
    std::string archiveEntry(const fs::path& archive, const std::string& name = "setup.zip") {
        return entry(name, "/f/" + name, fs::file_size(archive), md5Hex(readFile(archive)));
    }

    // Starts `run` and handles what it posts until its worker has ended and nothing is left,
    // answering its question with `answer`.
    std::vector<Posted> drive(const std::shared_ptr<Downloader>& run, bool answer,
                              const std::function<void(const platform::Message&)>& onMessage = {}) {
        run->start();
        return collect(run, answer, onMessage);
    }
    // The same for a run already started.
    std::vector<Posted> collect(
        const std::shared_ptr<Downloader>& run, bool answer,
        const std::function<void(const platform::Message&)>& onMessage = {}) {
        std::vector<Posted> posted;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const bool ended = run->ended();
            auto message = window_->waitNext(std::chrono::milliseconds(20));
            if (!message) {
                if (ended) {
                    return posted;
                }
                continue;
            }
            if (message->hasQuestion()) {
                questions_.push_back(wideToUtf8(message->question().text));
                message->question().answer.set_value(answer);
            }
            if (onMessage) {
                onMessage(*message);
            }
            posted.push_back({message->id, message->hasText() ? wideToUtf8(message->text()) : ""});
        }
        ADD_FAILURE() << "the run did not end";
        return posted;
    }
    std::shared_ptr<Downloader> newRun() { return Downloader::create(window_); }

    static std::vector<unsigned> ids(const std::vector<Posted>& posted) {
        std::vector<unsigned> result;
        for (const Posted& p : posted) {
            if (p.id != WM_DL_PROGRESS && p.id != WM_DL_CHECK_PROGRESS &&
                p.id != WM_DL_CHECKING_FILE && p.id != WM_DL_TOTAL_SIZE &&
                p.id != WM_DL_RESUMED_BYTES) {
                result.push_back(p.id);
            }
        }
        return result;
    }
    static std::size_t count(const std::vector<Posted>& posted, unsigned id) {
        return static_cast<std::size_t>(
            std::count_if(posted.begin(), posted.end(), [id](const Posted& p) { return p.id == id; }));
    }
    // The last `n` ids of the sequence.
    static std::vector<unsigned> tail(const std::vector<Posted>& posted, std::size_t n) {
        const std::vector<unsigned> all = ids(posted);
        return std::vector<unsigned>(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
    }
    static bool has(const std::vector<Posted>& posted, unsigned id, const std::string& text) {
        for (const Posted& p : posted) {
            if (p.id == id && p.text == text) {
                return true;
            }
        }
        return false;
    }
    fs::path downloadFolder() const { return user_.downloadFolder("WF1"); }
    std::vector<fs::path> installerFolders() const { return user_.installerFolders(); }
    std::string markers() const {
        return fs::exists(root_ / "markers") ? readFile(root_ / "markers") : "";
    }
    bool eventuallyMarked(const std::string& line) const {
        return test::eventually([&] { return markers().find(line) != std::string::npos; });
    }

    test::TempDir root_;
    test::TestUser user_{root_ / "home with blank"};
    std::shared_ptr<platform::MessageQueue> window_ = std::make_shared<platform::MessageQueue>();
    std::vector<std::string> questions_;
};

const unsigned kQuestion = platform::kQuestionMessage;

// Files arrive side by side, and the status line names the file that started last: a transfer
// begun earlier (here a resumed one, whose count of bytes found on disk comes with its first
// bytes) never turns it back to its file.
TEST_F(DownloadWorkflowTest, TheStatusLineNamesTheFileThatStartedLast) {
    const std::uint64_t size = 2'000'000;
    const std::string content = test::generatedBytes(0, size);
    TestHttpsServer server({
        {"/dl/files", listing({entry("older.bin", "/f/older.bin", size, md5Hex(content)),
                               entry("newer.bin", "/f/newer.bin", size, md5Hex(content))})},
        {"/f/older.bin", Route{.bodySize = size, .bytesPerSecond = 2'000'000}},
        {"/f/newer.bin", Route{.bodySize = size, .bytesPerSecond = 1'000'000}},
    });
    const test::TempDir folder;
    writeFile(folder / "older.bin", content.substr(0, 1'200'000));
    CloudConnect cloud(server.baseUrl());
    ASSERT_TRUE(cloud.DownloadFiles("WF1", folder.path().string(),
                                    std::make_shared<DownloaderPM>(window_)));

    // What the dialog turns to (see BootstrapDlg::turnToFile): the text of a file-name message
    // or of resumed bytes that carry one.
    std::vector<std::string> turns;
    std::size_t lateCounts = 0;
    for (const platform::Message& message : window_->takeAll()) {
        const bool named = message.hasText() && !message.text().empty();
        if ((message.id == WM_DL_INFO && message.wParam == kFileName && named) ||
            (message.id == WM_DL_RESUMED_BYTES && named)) {
            turns.push_back(wideToUtf8(message.text()));
        } else if (message.id == WM_DL_RESUMED_BYTES && turns.size() == 2) {
            lateCounts += message.wParam >= 1'200'000 ? 1u : 0u;
        }
    }
    EXPECT_EQ(turns, (std::vector<std::string>{(folder / "older.bin").string(),
                                               (folder / "newer.bin").string()}));
    EXPECT_EQ(lateCounts, 1u) << "the older transfer's count came after the newer one started";
    EXPECT_EQ(readFile(folder / "older.bin"), content);
    EXPECT_EQ(readFile(folder / "newer.bin"), content);
}

TEST_F(DownloadWorkflowTest, FullRunAnsweredYesStartsBothProgramsAndRemovesTheDownload) {
    const fs::path archive = installerArchive("setup.sh --lang \"en US\"");
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({archiveEntry(archive), entry("reference", "/f/reference", 3, md5Hex("ref"))})},
                            {"/f/setup.zip", archiveRoute(archive)},
                            {"/f/reference", Route{.body = "ref"}}});
    useServer(server);

    const auto posted = drive(newRun(), true);

    EXPECT_EQ(ids(posted), (std::vector<unsigned>{WM_DL_DOWNLOADING, WM_DL_INFO, WM_DL_DOWNLOAD_COMPLETE,
                                                  WM_DL_STATUS, WM_DL_EXTRACTING, kQuestion, WM_DL_FINISHED}));
    EXPECT_TRUE(has(posted, WM_DL_INFO, "Download Starting"));
    EXPECT_TRUE(has(posted, WM_DL_STATUS, "Extracting installer."));
    EXPECT_EQ(questions_, std::vector<std::string>{"Would you like to start the installation process now?"});
    EXPECT_TRUE(eventuallyMarked("post \n"));
    EXPECT_TRUE(eventuallyMarked("setup --lang en US\n"));
    EXPECT_FALSE(fs::exists(downloadFolder()));
    EXPECT_EQ(fs::directory_iterator(downloadFolder().parent_path()), fs::directory_iterator())
        << "the staging folder went into the installer folder";
    ASSERT_EQ(installerFolders().size(), 1u);
    const fs::path installer = installerFolders()[0];
    EXPECT_TRUE(fs::exists(installer / "cloudfiles/reference"));
    EXPECT_EQ(fs::status(installer).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(user_.opened(), "");
}

TEST_F(DownloadWorkflowTest, AnsweredNoOpensTheFolderAndFinishes) {
    const fs::path archive = installerArchive("setup.sh");
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({archiveEntry(archive)})},
                            {"/f/setup.zip", archiveRoute(archive)}});
    useServer(server);

    const auto posted = drive(newRun(), false);

    EXPECT_EQ(ids(posted).back(), WM_DL_FINISHED);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_TRUE(test::eventually([&] { return !user_.opened().empty(); }));  // detached
    EXPECT_EQ(user_.opened(), installerFolders()[0].string() + "\n");
    EXPECT_FALSE(fs::exists(downloadFolder()));
    EXPECT_TRUE(eventuallyMarked("post \n"));  // the post-download program runs unasked
    EXPECT_EQ(markers().find("setup"), std::string::npos);
}

TEST_F(DownloadWorkflowTest, AStartProgramThatCannotRunIsAnErrorAndKeepsTheDownload) {
    const fs::path archive = installerArchive("missing.sh");
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({archiveEntry(archive)})},
                            {"/f/setup.zip", archiveRoute(archive)}});
    useServer(server);

    const auto posted = drive(newRun(), true);

    // The error, then its reason: the command line, the program's path, the system's error.
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(posted[posted.size() - 2].id, WM_DL_ERROR);
    EXPECT_EQ(posted[posted.size() - 2].text, "Unable to launch installer.");
    EXPECT_EQ(posted.back().id, WM_DL_INFO);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(posted.back().text, "Cannot start \"missing.sh\" (" +
                                      (installerFolders()[0] / "missing.sh").string() +
                                      "): No such file or directory");
    EXPECT_TRUE(test::eventually([&] { return !user_.opened().empty(); }));  // detached
    EXPECT_EQ(user_.opened(), installerFolders()[0].string() + "\n");
    EXPECT_TRUE(fs::exists(downloadFolder() / "setup.zip"));
}

TEST_F(DownloadWorkflowTest, UnreachableServicePostsOnlyNoConnection) {
    overrideDeploymentValue(DeploymentField::BaseUrl, "https://127.0.0.1:1");
    const auto posted = drive(newRun(), true);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, WM_DL_NO_CONNECTION);
    EXPECT_EQ(posted[0].text.rfind("the server refused the connection or could not be reached (", 0), 0u)
        << posted[0].text;
    EXPECT_NE(posted[0].text.find("\nServer: https://127.0.0.1:1\nProxy: none entered here"),
              std::string::npos)
        << posted[0].text;
    EXPECT_FALSE(fs::exists(downloadFolder()));
}

TEST_F(DownloadWorkflowTest, FailedAttemptsAreRetriedOnceThenReported) {
    // Four failures make the first attempt fail; the second attempt gets the file.
    Route failing{.status = 500, .body = "no"};
    Route good{.body = "payload"};
    failing.then = {failing, failing, failing, good};
    TestHttpsServer retried({{"/", Route{.body = "up"}},
                             {"/dl/files", listing({entry("file.txt", "/f/file", 7, md5Hex("payload"))})},
                             {"/f/file", failing}});
    useServer(retried);
    {
        CapturedLog log(ERROR);
        const auto posted = drive(newRun(), false);
        EXPECT_EQ(log.count("DownloadFiles failed.  Trying again..."), 1u) << log.text();
        // The failed file's own notices come between; the workflow adds one DOWNLOADING.
        EXPECT_EQ(count(posted, WM_DL_DOWNLOADING), 2u);
        EXPECT_EQ(tail(posted, 4), (std::vector<unsigned>{WM_DL_DOWNLOAD_COMPLETE, WM_DL_STATUS,
                                                          kQuestion, WM_DL_FINISHED}));
    }

    TestHttpsServer broken({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({entry("file.txt", "/f/file", 7, md5Hex("other!!"))})},
                            {"/f/file", good}});
    useServer(broken);
    CapturedLog log(ERROR);
    const auto posted = drive(newRun(), true);
    const std::string text = log.text();
    const auto first = text.find("DownloadFiles failed.  Trying again...");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(text.find("DownloadFiles failed.  \n", first), std::string::npos);
    EXPECT_EQ(count(posted, WM_DL_DOWNLOADING), 2u);
    EXPECT_EQ(count(posted, WM_DL_DOWNLOAD_COMPLETE), 0u);
    EXPECT_EQ(ids(posted).back(), WM_DL_ERROR);
    EXPECT_EQ(posted.back().text, "Unable to save files.");
    EXPECT_TRUE(installerFolders().size() == 1u);  // only the first, finished run's
}

// A run that could not deliver: the error text, then the reason; no question, no programs, no
// finish; no installer folder left on the desktop.
void expectStoppedWithoutAnInstaller(const std::vector<Posted>& posted,
                                     const std::vector<std::string>& questions,
                                     const std::vector<fs::path>& installerFolders,
                                     const std::string& markers) {
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(posted[posted.size() - 2].id, WM_DL_ERROR);
    EXPECT_EQ(posted[posted.size() - 2].text, "Unable to save files.");
    EXPECT_EQ(posted.back().id, WM_DL_INFO);
    EXPECT_TRUE(std::none_of(posted.begin(), posted.end(),
                             [](const Posted& p) { return p.id == WM_DL_FINISHED; }));
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(installerFolders.empty());
    EXPECT_EQ(markers, "");
}

TEST_F(DownloadWorkflowTest, ADamagedArchiveIsReportedAndDeletedSoTheNextRunFetchesItAgain) {
    const std::string damaged = "PK\x03\x04 but nothing like a real archive";
    TestHttpsServer server(
        {{"/", Route{.body = "up"}},
         {"/dl/files", listing({entry("setup.zip", "/f/setup.zip", damaged.size(), md5Hex(damaged)),
                                entry("readme.txt", "/f/readme", 7, md5Hex("read me"))})},
         {"/f/setup.zip", Route{.body = damaged}},
         {"/f/readme", Route{.body = "read me"}}});
    useServer(server);
    CapturedLog log(INFO);
    const auto posted = drive(newRun(), true);

    const std::string reason =
        "Damaged archive setup.zip: The zip file is invalid or corrupted: it cannot be opened as a "
        "zip archive";
    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_EQ(posted.back().text, reason);
    EXPECT_TRUE(log.has("ERROR: RunDownload: " + reason)) << log.text();
    EXPECT_TRUE(log.has("WARNING: Deleted the damaged archive " +
                        (downloadFolder() / "setup.zip").string()))
        << log.text();
    EXPECT_FALSE(fs::exists(downloadFolder() / "setup.zip"));
    EXPECT_EQ(readFile(downloadFolder() / "readme.txt"), "read me");

    // The next run fetches the archive again; the verified readme is kept.
    const auto again = drive(newRun(), true);
    EXPECT_EQ(ids(again).back(), WM_DL_INFO);
    const auto requests = server.requests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& request) { return request.target == "/f/setup.zip"; }),
              2);
}

// A download folder that is not safely the user's is refused before anything in it, or where it
// leads, is deleted: a link the user made, or one another user planted in a "Temp" that everyone
// may write in.
TEST_F(DownloadWorkflowTest, ADownloadFolderThatIsNotSafelyTheUsersIsRefused) {
    const fs::path documents = root_ / "documents";
    const fs::path temp = downloadFolder().parent_path();
    struct Case {
        const char* name;
        std::function<void()> plant;
        fs::path refused;
        std::string reason;
        bool needsSecondUser = false;
    };
    const Case cases[] = {
        {"a link at the download folder",
         [&] {
             fs::create_directories(temp);
             fs::permissions(temp, fs::perms::owner_all);
             fs::create_directory_symlink(documents, downloadFolder());
         },
         downloadFolder(), "it is a symbolic link"},
        {"another user's link in a Temp everyone can write in",
         [&] {
             fs::create_directories(temp);
             fs::permissions(temp, fs::perms::all);
             // The other user must be able to reach Temp, as on a shared data folder.
             fs::permissions(root_.path(), fs::perms::others_exec, fs::perm_options::add);
             const test::ProgramResult planted =
                 test::runProgram("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "ln",
                                   "-s", documents.string(), downloadFolder().string()},
                                  root_.path());
             ASSERT_EQ(planted.exitCode, 0) << planted.standardError;
             ASSERT_TRUE(fs::is_symlink(downloadFolder()));
         },
         temp, "other users can write in it (mode 0777)", true},
    };
    const fs::path archive = installerArchive("setup.sh");
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({archiveEntry(archive)})},
                            {"/f/setup.zip", archiveRoute(archive)}});
    useServer(server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsSecondUser && ::geteuid() != 0) {
            GTEST_SKIP() << "a second local user needs root (setpriv) to act as it";
        }
        fs::create_directories(documents);
        writeFile(documents / "letter.txt", "a letter");
        writeFile(documents / "old-set.zip", "not listed: removed from a real download folder");
        c.plant();
        CapturedLog log(ERROR);

        const auto posted = drive(newRun(), true);

        expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
        const std::string reason = "Refusing the folder " + c.refused.string() + ": " + c.reason;
        EXPECT_EQ(posted.back().text, reason);
        EXPECT_TRUE(log.has("ERROR: RunDownload: " + reason)) << log.text();
        EXPECT_EQ(readFile(documents / "letter.txt"), "a letter");
        EXPECT_TRUE(fs::exists(documents / "old-set.zip"));
        for (const test::RecordedRequest& request : server.requests()) {
            EXPECT_EQ(request.target, "/") << "nothing listed or fetched";
        }
        fs::remove_all(temp);
        fs::remove_all(documents);
    }
}

// A run that ends before its clean-up (here: a start program that cannot run) leaves the download
// folder, whose files the installer folder holds as second names. Later runs with a changed
// listing, whether their bytes pass or fail, never change that installer folder.
TEST_F(DownloadWorkflowTest, AnInstallerFolderNeverChangesBecauseOfALaterRun) {
    const fs::path archive = installerArchive("missing.sh");
    const std::string first = test::generatedBytes(0, 1'500'000);
    const std::string second = test::generatedBytes(1, 2'500'000);
    const auto runWith = [&](const std::string& listed, const std::string& served) {
        TestHttpsServer server(
            {{"/", Route{.body = "up"}},
             {"/dl/files", listing({archiveEntry(archive),
                                    entry("big.bin", "/f/big", listed.size(), md5Hex(listed))})},
             {"/f/setup.zip", archiveRoute(archive)},
             {"/f/big", Route{.body = served}}});
        useServer(server);
        return drive(newRun(), true);
    };

    const auto errorOf = [](const auto& posted) { return posted.at(posted.size() - 2).text; };
    EXPECT_EQ(errorOf(runWith(first, first)), "Unable to launch installer.");
    ASSERT_EQ(installerFolders().size(), 1u);
    const fs::path earlier = installerFolders()[0];
    ASSERT_TRUE(fs::equivalent(earlier / "big.bin", downloadFolder() / "big.bin"));

    EXPECT_EQ(errorOf(runWith(second, second)), "Unable to launch installer.");
    EXPECT_EQ(readFile(earlier / "big.bin"), first);
    ASSERT_EQ(installerFolders().size(), 2u);

    const auto failed = runWith(second + "more", second + "MORE");
    EXPECT_EQ(ids(failed).back(), WM_DL_ERROR);
    EXPECT_EQ(readFile(earlier / "big.bin"), first);
    for (const fs::path& folder : installerFolders()) {
        if (folder != earlier) {
            EXPECT_EQ(readFile(folder / "big.bin"), second);
        }
    }
}

// The desktop on a file system of its own, so that it can be full or read-only.
class DeliveryFaultTest : public DownloadWorkflowTest {
  protected:
    fs::path desktop() const { return user_.home() / "Desktop"; }

    // An installer archive whose post-download and start programs would leave markers, followed
    // by `extra` entries.
    fs::path installerArchiveWith(const std::function<void(test::ArchiveBuilder&)>& extra) {
        const fs::path archive = root_ / "setup.zip";
        const std::string marker = (root_ / "markers").string();
        test::EntryOptions executable;
        executable.unixMode = 0100755;
        test::ArchiveBuilder builder(archive);
        builder.add("autorun.inf", "[autorun]\nOPEN=setup.sh\n")
            .add("setup.sh", "#!/bin/sh\necho \"setup $*\" >> '" + marker + "'\n", executable)
            .add("install/postdownload.exe", "#!/bin/sh\necho \"post $*\" >> '" + marker + "'\n",
                 executable);
        extra(builder);
        builder.close();
        return archive;
    }

    std::vector<Posted> runWith(const fs::path& archive) {
        TestHttpsServer server({{"/", Route{.body = "up"}},
                                {"/dl/files", listing({archiveEntry(archive)})},
                                {"/f/setup.zip", archiveRoute(archive)}});
        useServer(server);
        return drive(newRun(), true);
    }
};

TEST_F(DeliveryFaultTest, AFullDiskDuringTheDeliveryStopsTheRunAndKeepsTheDownload) {
    // Declared bytes pass the space check; a page per file on tmpfs does not fit.
    test::SmallFileSystem desk(desktop(), 1024 * 1024);
    if (!desk.mounted()) {
        GTEST_SKIP() << desk.skipReason();
    }
    const fs::path archive = installerArchiveWith([](test::ArchiveBuilder& builder) {
        for (int i = 0; i < 400; ++i) {
            builder.add("program/f" + std::to_string(i) + ".dat", "x");
        }
    });
    CapturedLog log(INFO);
    const auto posted = runWith(archive);

    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_THAT(posted.back().text,
                testing::MatchesRegex("Cannot write " + desktop().string() +
                                      "/Zelto_Installer_WF1_[^/]+/program/f[0-9]+\\.dat: No space "
                                      "left on device"));
    EXPECT_TRUE(log.has("ERROR: RunDownload: Cannot write ")) << log.text();
    EXPECT_TRUE(log.has("INFO: Removed the incomplete installer folder")) << log.text();
    EXPECT_EQ(readFile(downloadFolder() / "setup.zip"), readFile(archive));
}

TEST_F(DeliveryFaultTest, TooLittleSpaceIsRefusedBeforeTheDelivery) {
    test::SmallFileSystem desk(desktop(), 256 * 1024);
    if (!desk.mounted()) {
        GTEST_SKIP() << desk.skipReason();
    }
    const fs::path archive = installerArchiveWith([](test::ArchiveBuilder& builder) {
        builder.add("program/big.bin", std::string(3 * 1024 * 1024, 'z'));
    });
    const auto posted = runWith(archive);

    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_THAT(
        posted.back().text,
        testing::MatchesRegex("Not enough free space for the installer in " + desktop().string() +
                              "/Zelto_Installer_WF1_[^/]+: 3\\.0 MiB needed, "
                              "2[0-9][0-9]\\.[0-9] KiB free"));
    EXPECT_EQ(count(posted, WM_DL_EXTRACTING), 0u);  // nothing was unpacked
    EXPECT_EQ(readFile(downloadFolder() / "setup.zip"), readFile(archive));
}

TEST_F(DeliveryFaultTest, TooLittleSpaceForTheDownloadIsRefusedBeforeAnyTransfer) {
    test::SmallFileSystem data(user_.home() / ".local/share", 256 * 1024);
    if (!data.mounted()) {
        GTEST_SKIP() << data.skipReason();
    }
    const fs::path archive = installerArchiveWith([](test::ArchiveBuilder& builder) {
        // Incompressible, so that the archive itself is as large as its content.
        std::mt19937 random(7);
        std::string noise(3 * 1024 * 1024, '\0');
        for (char& c : noise) {
            c = static_cast<char>(random() & 0xFF);
        }
        builder.add("program/big.bin", noise);
    });
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({archiveEntry(archive)})},
                            {"/f/setup.zip", archiveRoute(archive)}});
    useServer(server);
    CapturedLog log(INFO);
    const auto posted = drive(newRun(), true);

    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_THAT(posted.back().text,
                testing::MatchesRegex("Not enough free space in " + downloadFolder().string() +
                                      ": 3\\.[0-9] MiB needed, 2[0-9][0-9]\\.[0-9] KiB available"));
    EXPECT_EQ(count(posted, WM_DL_DOWNLOADING), 1u) << "no second attempt at a disk that is full";
    for (const test::RecordedRequest& request : server.requests()) {
        EXPECT_NE(request.target, "/f/setup.zip");
    }
    EXPECT_TRUE(log.has("ERROR: RunDownload: Not enough free space in ")) << log.text();
}

TEST_F(DeliveryFaultTest, AReadOnlyDesktopStopsTheRunAndKeepsTheDownload) {
    test::SmallFileSystem desk(desktop(), 256 * 1024);
    if (!desk.mounted()) {
        GTEST_SKIP() << desk.skipReason();
    }
    ASSERT_TRUE(desk.makeReadOnly());
    const fs::path archive = installerArchiveWith([](test::ArchiveBuilder&) {});
    const auto posted = runWith(archive);

    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_THAT(posted.back().text,
                testing::MatchesRegex("Cannot create the installer folder " + desktop().string() +
                                      "/Zelto_Installer_WF1_[^/]+: Read-only file system"));
    EXPECT_EQ(readFile(downloadFolder() / "setup.zip"), readFile(archive));
}

TEST_F(DeliveryFaultTest, AZipBombIsCutAtItsDeclaredSizeAndDeleted) {
    // 8 MiB of zeros that claim to be 10,000 bytes: the check lets them through, and without the
    // cut they would fill the 1 MiB desktop and show up as a full disk instead.
    test::SmallFileSystem desk(desktop(), 1024 * 1024);
    if (!desk.mounted()) {
        GTEST_SKIP() << desk.skipReason();
    }
    const std::string zeros(8 * 1024 * 1024, '\0');
    const fs::path archive = installerArchiveWith([&](test::ArchiveBuilder& builder) {
        builder.addRawDeflated("program/bomb.bin", test::deflateWhole(zeros), 10'000,
                               test::crcOf(zeros.substr(0, 10'000)));
    });
    const auto posted = runWith(archive);

    expectStoppedWithoutAnInstaller(posted, questions_, installerFolders(), markers());
    EXPECT_EQ(posted.back().text,
              "Damaged archive setup.zip: The zip file is invalid or corrupted: entry "
              "program/bomb.bin: it holds more than its declared 10000 bytes");
    EXPECT_TRUE(fs::is_directory(downloadFolder()));
    EXPECT_FALSE(fs::exists(downloadFolder() / "setup.zip"));
    EXPECT_TRUE(fs::is_empty(desktop()));
}

TEST_F(DownloadWorkflowTest, APauseBeforeTheWorkerBeganStopsTheRun) {
    TestHttpsServer server({{"/", Route{.body = "up"}}});
    useServer(server);
    auto run = newRun();
    run->cancel();
    const auto posted = drive(run, true);
    // Only that the stopped run has ended.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].id, WM_DL_RUN_ENDED);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(downloadFolder()));
}

TEST_F(DownloadWorkflowTest, APausedRunIsSilentAndTheNextRunResumesItsPartialFile) {
    const std::uint64_t size = 3'000'000;
    const std::string content = test::generatedBytes(0, size);
    TestHttpsServer server(stallingOnce(content));
    useServer(server);

    auto first = newRun();
    std::optional<CapturedLog> capture(std::in_place, INFO);
    const auto paused = drive(first, true, [&](const platform::Message& message) {
        if (message.id == WM_DL_PROGRESS && message.hasFraction() && message.fraction() > 0) {
            first->cancel();
        }
    });
    for (const Posted& p : paused) {
        EXPECT_NE(p.id, WM_DL_ERROR);  // the failure is the pause's own
        EXPECT_NE(p.id, WM_DL_DOWNLOAD_COMPLETE);
    }
    // A stopped transfer is not tried again: later attempts would be stopped too, and might
    // touch the file while the run that Resume starts writes it.
    EXPECT_EQ(capture->count("Downloading File:"), 1u) << capture->text();
    capture.reset();
    EXPECT_GT(fs::file_size(downloadFolder() / "big.bin"), 0u);
    EXPECT_LT(fs::file_size(downloadFolder() / "big.bin"), size);

    CapturedLog log(INFO);
    const auto resumed = drive(newRun(), false);
    EXPECT_TRUE(log.has("Partial file exists -- Resuming")) << log.text();
    EXPECT_EQ(ids(resumed).back(), WM_DL_FINISHED);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
}

// A run that Resume starts while the paused one still works in the download folder waits for it,
// then resumes what it left.
TEST_F(DownloadWorkflowTest, ARunStartedWhileAnEarlierOneWorksWaitsForIt) {
    const std::uint64_t size = 3'000'000;
    const std::string content = test::generatedBytes(0, size);
    TestHttpsServer server(stallingOnce(content));
    useServer(server);
    const fs::path partial = downloadFolder() / "big.bin";
    const auto listings = [&] {
        const auto requests = server.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& request) {
            return request.target.rfind("/dl/files", 0) == 0;
        });
    };
    CapturedLog log(INFO);
    auto first = newRun();
    first->start();
    ASSERT_TRUE(
        test::eventually([&] { return fs::exists(partial) && fs::file_size(partial) > 0; }));

    auto second = newRun();
    second->start();
    ASSERT_TRUE(test::eventually([&] {
        return log.has("Waiting for the earlier run to leave the download folder");
    })) << log.text();
    EXPECT_EQ(listings(), 1) << "the waiting run lists nothing";
    first->cancel();
    const auto posted = collect(second, false);

    EXPECT_TRUE(test::eventually([&] { return first->ended(); }));
    EXPECT_EQ(listings(), 2);
    EXPECT_TRUE(log.has("Partial file exists -- Resuming")) << log.text();
    EXPECT_EQ(ids(posted).back(), WM_DL_FINISHED);
    ASSERT_EQ(installerFolders().size(), 1u);
    EXPECT_EQ(readFile(installerFolders()[0] / "big.bin"), content);
}

TEST_F(DownloadWorkflowTest, APauseWhileCompleteFilesAreCheckedStopsBeforeTheDelivery) {
    // The file is already complete, so the download succeeds despite the pause: its check runs
    // to its end whatever the monitor answers. Large enough that the pause lands during it.
    const std::uint64_t size = 48'000'000;
    const std::string content = test::generatedBytes(0, size);
    fs::create_directories(downloadFolder());
    writeFile(downloadFolder() / "big.bin", content);
    TestHttpsServer server({{"/", Route{.body = "up"}},
                            {"/dl/files", listing({entry("big.bin", "/f/big", size, md5Hex(content))})}});
    useServer(server);

    auto run = newRun();
    CapturedLog log(INFO);
    const auto posted = drive(run, true, [&](const platform::Message& message) {
        if (message.id == WM_DL_CHECKING_FILE) {
            run->cancel();
        }
    });
    ASSERT_TRUE(log.has("File already exists -- Skipping")) << log.text();
    EXPECT_EQ(count(posted, WM_DL_DOWNLOAD_COMPLETE), 0u);
    EXPECT_EQ(count(posted, WM_DL_STATUS), 0u);
    EXPECT_TRUE(installerFolders().empty());
    EXPECT_EQ(fs::file_size(downloadFolder() / "big.bin"), size);
}

}  // namespace
}  // namespace quorin::common::cloud
