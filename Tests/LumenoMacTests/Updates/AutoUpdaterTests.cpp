/*
 * Drives AutoUpdater from the manifest check through download, digest check and install, with HTTP
 * answers given by hand and queues on simulated time. A test calls check() or start(), then
 * answers requests by their index in the order they were sent, and runs the queues until idle so
 * that reports and installs have happened before it looks. The fixture copies most settings into
 * the updater in make(), so a test that changes one of those fields has to call make() again.
 * Results come back through the reports, the recorded diagnostics names and what the install
 * callback saw.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <mutex>

#include "Service/NetworkError.h"
#include "Sha256.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"
#include "Updates/AutoUpdater.h"
#include "Updates/InstallModel.h"

namespace lumeno {
namespace {

namespace fs = std::filesystem;

// Holds each request until the test answers it, so a test can look at the state between the
// manifest and the download. Entries stay in the list after an answer, which keeps indexes stable
// for the whole test.
class ScriptedHttp final : public HttpClient {
public:
    struct Sent {
        Request request;
        Completion completion;
    };
    std::shared_ptr<HttpTask> send(Request request, Completion completion) override {
        // The null task returned below gives the updater no handle on the request, so the
        // completion stored here is the one way a request ends.
        sent.push_back({std::move(request), std::move(completion)});
        return nullptr;
    }
    // Keeps the client's promises: a body past the limit fails, a success with a body file goes into
    // a new file.
    void answer(std::size_t index, int status, std::string body) {
        // A completion may send the next request, which can move `sent`.
        auto completion = sent.at(index).completion;
        const auto request = sent.at(index).request;
        // The limit itself is allowed: with 1024, a body of 1024 bytes passes and one of 1025
        // fails before anything is written.
        if (request.maximumBodySize && body.size() > *request.maximumBodySize) {
            completion(NetworkError::url(URLError::dataLengthExceedsMaximum));
            return;
        }
        // An error status keeps its body in memory, and an empty success creates no file, so the
        // "empty download" case reaches the updater without an archive on disk.
        if (request.bodyFile && status / 100 == 2 && !body.empty()) {
            // A missing parent folder fails the same way as an existing file.
            // UnwritableArchiveIsReported depends on the missing folder.
            if (fs::exists(*request.bodyFile) || !fs::exists(request.bodyFile->parent_path())) {
                completion(NetworkError::posix(EEXIST, "Cannot create " + request.bodyFile->string()));
                return;
            }
            // The stream is a temporary that closes at the end of this statement, so the bytes are
            // on disk before the completion runs and the updater reads the file.
            std::ofstream(*request.bodyFile, std::ios::binary) << body;
            body.clear();
        }
        completion(Response{status, {}, std::move(body)});
    }
    std::vector<Sent> sent;
};

// Keeps the event names in order and drops their attributes, so tests can compare the sequence but
// not the details.
class Recorder final : public DiagnosticsRecorder {
public:
    void record(const std::string& name, const std::map<std::string, std::string>&) override { names.push_back(name); }
    std::vector<std::string> names;
};

const std::string archiveBytes = "PK pretend archive";

// Joins the text without escaping, so arguments must not contain quotes or backslashes.
// `notarized` goes in unquoted: "true" becomes the JSON boolean, not a string. The surplus "extra"
// field shows that unknown keys do not spoil a manifest.
std::string manifest(const std::string& version, const std::string& url = "https://127.0.0.1:4443/updates/a.zip",
                     const std::string& digest = Sha256::hex(archiveBytes), const std::string& notarized = "true") {
    return R"({"version":")" + version + R"(","download_url":")" + url + R"(","download_sha256":")" + digest +
           R"(","notarized":)" + notarized + R"(,"extra":1})";
}

class AutoUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    // Unanswered completions hold the updater, which holds the client.
    void TearDown() override { http->sent.clear(); }

    // Builds the updater from the fixture's present field values and sends no request by itself.
    // Calling it again replaces the updater, which is how a test applies a changed install model
    // or folder.
    void make() {
        AutoUpdater::Settings settings;
        settings.manifestURL = "https://127.0.0.1:4443/client-version.json";
        settings.http = http;
        settings.mainQueue = main;
        settings.worker = worker;
        settings.diagnostics = recorder;
        settings.temporaryDirectory = temporaryDirectory;
        // The version that the manifests are measured against: 1.6.2 is newer, 1.6.1 is the same
        // and 1.5.9 is older.
        settings.currentVersion = "1.6.1";
        settings.maximumDownloadSize = maximumDownloadSize;
        settings.installModel = installModel;
        settings.installable = [this] { return installable; };
        // Reads the archive during the call because the updater removes the file afterwards. The
        // version, bytes and path are recorded even when installResult is an error, and
        // installResult is read at call time, so it can change without another make().
        settings.install = [this](const fs::path& archive, const std::string& version) -> Status {
            versions.push_back(version);
            std::ifstream in(archive, std::ios::binary);
            installedArchives.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            archives.push_back(archive);
            return installResult;
        };
        updater = AutoUpdater::create(
            settings,
            [this](const std::string& text) {
                std::lock_guard lock(mutex);
                reports.push_back(text);
            },
            [this] { installedCalls++; });
    }

    // A manual check answered with `body`, and its download (if one is asked for) with the archive.
    void checkAndDownload(const std::string& body, bool announce = true) {
        // The manifest request gets index `before`. If its answer leads to a download, the list
        // has grown to before + 2 and the download sits at before + 1; otherwise there is nothing
        // more to answer.
        auto before = http->sent.size();
        updater->check(announce);
        ASSERT_EQ(http->sent.size(), before + 1);
        http->answer(before, 200, body);
        if (http->sent.size() == before + 2) http->answer(before + 1, 200, archiveBytes);
        time->runUntilIdle();
    }

    // The queues below are made from this object and temporaryDirectory from `temporary`, so each
    // source has to be declared before what is built from it.
    std::shared_ptr<testing::SimulatedTime> time = testing::SimulatedTime::create();
    SerialQueueRef main = time->makeQueue("main");
    SerialQueueRef worker = time->makeQueue("lumeno.update");
    std::shared_ptr<ScriptedHttp> http = std::make_shared<ScriptedHttp>();
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    testing::TemporaryDirectory temporary;
    fs::path temporaryDirectory = temporary.path();
    Status installResult = Ok{};
    std::vector<std::string> installedArchives;
    std::vector<fs::path> archives;
    std::vector<std::string> versions;
    std::uint64_t maximumDownloadSize = 1024;
    InstallModel installModel = InstallModel::perUser;
    Status installable = Ok{};
    std::mutex mutex;
    std::vector<std::string> reports;
    int installedCalls = 0;
    std::shared_ptr<AutoUpdater> updater;
};

// Silence depends on the kind of answer. A failed check and an up-to-date answer are reported for
// a manual check alone, while a well-formed manifest for a newer version that breaks a rule is
// reported in both modes.
TEST_F(AutoUpdaterTest, ManifestAnswersThatInstallNothing) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::vector<std::string> announced;
        std::vector<std::string> automatic;
    };
    // A missing or mistyped field counts as a failed check, as with "notarized" given as a string.
    // The same field present as false gives a manifest that was read and then refused.
    const std::vector<Case> cases = {
        {"not found", 404, manifest("1.6.2"), {"Update check failed"}, {}},
        {"empty body", 200, "", {"Update check failed"}, {}},
        {"not json", 200, "<html>", {"Update check failed"}, {}},
        {"no notarized", 200, R"({"version":"1.6.2","download_url":"https://h/a","download_sha256":"ab"})",
         {"Update check failed"}, {}},
        {"version a number", 200,
         R"({"version":1.7,"download_url":"https://h/a","download_sha256":"ab","notarized":true})",
         {"Update check failed"}, {}},
        {"notarized a string", 200,
         R"({"version":"1.6.2","download_url":"https://h/a","download_sha256":"ab","notarized":"true"})",
         {"Update check failed"}, {}},
        {"same version", 200, manifest("1.6.1"), {"Lumeno is up to date"}, {}},
        {"older version", 200, manifest("1.5.9"), {"Lumeno is up to date"}, {}},
        {"not notarized", 200, manifest("1.6.2", "https://h/a", "ab", "false"), {"Update manifest is invalid"},
         {"Update manifest is invalid"}},
        {"http download", 200, manifest("1.6.2", "http://127.0.0.1/a.zip"), {"Update manifest is invalid"},
         {"Update manifest is invalid"}},
        {"no URL", 200, manifest("1.6.2", "not a url"), {"Update manifest is invalid"},
         {"Update manifest is invalid"}},
    };
    for (const auto& c : cases) {
        // One updater serves every case in both modes, so the next request going out also shows
        // that the previous check has ended.
        for (bool announce : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (announce ? " announced" : " automatic"));
            reports.clear();
            auto index = http->sent.size();
            updater->check(announce);
            ASSERT_EQ(http->sent.size(), index + 1);
            EXPECT_EQ(http->sent[index].request.url, "https://127.0.0.1:4443/client-version.json");
            EXPECT_EQ(http->sent[index].request.idleTimeout, 15);
            http->answer(index, c.status, c.body);
            time->runUntilIdle();
            EXPECT_EQ(http->sent.size(), index + 1) << "nothing downloaded";
            EXPECT_EQ(reports, announce ? c.announced : c.automatic);
        }
    }
    // A transport error is a failed check too.
    reports.clear();
    // No queue is run after this completion, so the report has to be made inside the call.
    updater->check(true);
    auto completion = http->sent.back().completion;
    completion(Error::make(Error::urlDomain, URLError::timedOut, "timed out"));
    EXPECT_EQ(reports, std::vector<std::string>{"Update check failed"});
    EXPECT_TRUE(installedArchives.empty());
}

// A system install checks the manifest and nothing more: a newer version is named, with where it
// comes from, once by the automatic checks and on every manual one; nothing is downloaded, written or
// installed.
TEST_F(AutoUpdaterTest, SystemInstallNamesANewerVersionAndDownloadsNothing) {
    // The install model is copied into the settings, so the updater made by SetUp would still act
    // as a per-user one without the second make().
    installModel = InstallModel::system;
    make();
    const auto available = [](const std::string& version) {
        return "Lumeno " + version + " available · updates come from the system's package manager";
    };
    struct Step {
        const char* name;
        std::string body;
        bool announce;
        std::vector<std::string> reported;
    };
    // The steps share one updater and depend on their order. The first names 1.6.2, so the second
    // stays silent; the manual third names it again; 1.7.0 differs from the version already named,
    // so the automatic fourth speaks.
    const std::vector<Step> steps = {
        {"automatic, newer", manifest("1.6.2"), false, {available("1.6.2")}},
        {"automatic, the same newer again", manifest("1.6.2"), false, {}},
        {"manual, newer", manifest("1.6.2"), true, {available("1.6.2")}},
        {"automatic, newer still", manifest("1.7.0"), false, {available("1.7.0")}},
        {"manual, same version", manifest("1.6.1"), true, {"Lumeno is up to date"}},
        {"automatic, not notarized", manifest("1.6.2", "https://h/a", "ab", "false"), false,
         {"Update manifest is invalid"}},
        {"manual, failed check", "<html>", true, {"Update check failed"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        reports.clear();
        const auto index = http->sent.size();
        updater->check(step.announce);
        ASSERT_EQ(http->sent.size(), index + 1);
        EXPECT_EQ(http->sent[index].request.url, "https://127.0.0.1:4443/client-version.json");
        http->answer(index, 200, step.body);
        time->runUntilIdle();
        EXPECT_EQ(http->sent.size(), index + 1) << "nothing downloaded";
        EXPECT_EQ(reports, step.reported);
    }
    EXPECT_TRUE(versions.empty());
    EXPECT_EQ(installedCalls, 0);
    EXPECT_FALSE(updater->stagedVersion());
    EXPECT_TRUE(fs::is_empty(temporaryDirectory));
    EXPECT_TRUE(recorder->names.empty());
}

// A copy that could not install an update (no signing key) checks, says why, and downloads nothing.
TEST_F(AutoUpdaterTest, NothingIsDownloadedThatCouldNotBeInstalled) {
    // The message of this error is what the report repeats after "Update failed: ".
    installable = Error::make("LumenoUpdate", 1, "No update signing key is configured");
    make();
    updater->check(true);
    ASSERT_EQ(http->sent.size(), 1u);
    http->answer(0, 200, manifest("1.6.2"));
    time->runUntilIdle();
    EXPECT_EQ(http->sent.size(), 1u) << "nothing downloaded";
    EXPECT_EQ(reports, std::vector<std::string>{"Update failed: No update signing key is configured"});
    EXPECT_TRUE(versions.empty());
    EXPECT_TRUE(fs::is_empty(temporaryDirectory));
}

TEST_F(AutoUpdaterTest, DownloadsVerifiesAndInstallsANewerVersion) {
    std::string digest = Sha256::hex(archiveBytes);
    // Puts the digest in upper case, while other tests pass it as Sha256::hex gives it, so the
    // comparison must ignore case. The cast to unsigned char is needed because std::toupper is
    // undefined for negative values.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    checkAndDownload(manifest("1.6.2", "https://127.0.0.1:4443/updates/a.zip", digest), false);
    ASSERT_EQ(http->sent.size(), 2u);
    EXPECT_EQ(http->sent[1].request.url, "https://127.0.0.1:4443/updates/a.zip");
    EXPECT_EQ(http->sent[1].request.totalTimeout, 45);
    EXPECT_EQ(installedArchives, std::vector<std::string>{archiveBytes});
    EXPECT_EQ(versions, std::vector<std::string>{"1.6.2"});
    // These texts appear although the check was automatic: once an update is being installed, it
    // is no longer silent.
    EXPECT_EQ(reports, (std::vector<std::string>{"Installing Lumeno update…", "Update installed · restarting…"}));
    EXPECT_EQ(recorder->names, (std::vector<std::string>{"update_install_started", "update_staged"}));
    EXPECT_EQ(installedCalls, 1);
    EXPECT_EQ(updater->stagedVersion(), "1.6.2");
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(archives[0].filename().string().starts_with("lumeno-update-"));
    EXPECT_FALSE(fs::exists(archives[0])) << "archive removed after the install";

    // The same manifest again: already staged, nothing downloaded.
    reports.clear();
    checkAndDownload(manifest("1.6.2"));
    // Two requests from the first round plus this manifest make three; a repeated download would
    // have made four.
    EXPECT_EQ(http->sent.size(), 3u);
    EXPECT_EQ(reports, std::vector<std::string>{"Update installed · takes effect next launch"});
    // A newer one still installs over it.
    checkAndDownload(manifest("1.6.3"));
    EXPECT_EQ(updater->stagedVersion(), "1.6.3");
}

TEST_F(AutoUpdaterTest, DownloadAndInstallFailures) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string digest;
        Status install;
        std::string report;
    };
    // Each case breaks one thing. The empty and the overlong bodies come with their correct
    // digests, so they fail for their size (1025 bytes against a limit of 1024), and the mismatch
    // is a single extra byte.
    const std::vector<Case> cases = {
        {"download 500", 500, archiveBytes, Sha256::hex(archiveBytes), Ok{}, "Update download failed"},
        {"empty download", 200, "", Sha256::hex(""), Ok{}, "Update download failed"},
        {"digest mismatch", 200, archiveBytes + "x", Sha256::hex(archiveBytes), Ok{}, "Update verification failed"},
        {"longer than an update may be", 200, std::string(1025, 'x'), Sha256::hex(std::string(1025, 'x')), Ok{},
         "Update download failed"},
        {"install fails", 200, archiveBytes, Sha256::hex(archiveBytes),
         Error::make("LumenoUpdate", 3, "The signature of the downloaded app is not valid"),
         "Update failed: The signature of the downloaded app is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        installResult = c.install;
        auto index = http->sent.size();
        updater->check(false);
        http->answer(index, 200, manifest("1.6.2", "https://127.0.0.1:4443/updates/a.zip", c.digest));
        ASSERT_EQ(http->sent.size(), index + 2);
        http->answer(index + 1, c.status, c.body);
        time->runUntilIdle();
        ASSERT_FALSE(reports.empty());
        // Compares the last report alone, since progress texts may come before the failure.
        EXPECT_EQ(reports.back(), c.report);
        EXPECT_EQ(installedCalls, 0);
        EXPECT_FALSE(updater->stagedVersion());
    }
    // This list holds just the archives that reached the install callback; the empty folder
    // checked next covers downloads that failed earlier.
    for (const auto& archive : archives) EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(fs::is_empty(temporaryDirectory)) << "no download is left behind";
    // Nothing holds the admission: a new check goes out.
    auto before = http->sent.size();
    updater->check(true);
    EXPECT_EQ(http->sent.size(), before + 1);
}

TEST_F(AutoUpdaterTest, UnwritableArchiveIsReported) {
    // The folder is not created, so ScriptedHttp fails the download with a file error, which gets
    // its own text instead of "Update download failed".
    temporaryDirectory = temporary.path() / "missing";
    make();
    checkAndDownload(manifest("1.6.2"));
    EXPECT_EQ(reports, std::vector<std::string>{"Update could not be saved"});
    EXPECT_TRUE(installedArchives.empty());
}

TEST_F(AutoUpdaterTest, OneCheckAtATime) {
    updater->check(false);
    http->answer(0, 200, manifest("1.6.2"));
    ASSERT_EQ(http->sent.size(), 2u);
    // The download is still running: another check does nothing and says nothing.
    updater->check(true);
    EXPECT_EQ(http->sent.size(), 2u);
    EXPECT_TRUE(reports.empty());
}

TEST_F(AutoUpdaterTest, StartChecksNowAndEveryFiveMinutes) {
    updater->start();
    ASSERT_EQ(http->sent.size(), 1u);
    http->answer(0, 200, manifest("1.6.1"));
    // One second short of the interval: 299 sends nothing, and one more makes 300 and sends the
    // second check.
    time->advance(299);
    EXPECT_EQ(http->sent.size(), 1u);
    time->advance(1);
    ASSERT_EQ(http->sent.size(), 2u);
    http->answer(1, 200, manifest("1.6.1"));
    time->advance(300);
    EXPECT_EQ(http->sent.size(), 3u);
    EXPECT_TRUE(reports.empty());
    // Stops while the third check is unanswered. Its late answer must not start the timer again,
    // and 900 seconds would have held three more checks.
    updater->stop();
    http->answer(2, 404, "");
    time->advance(900);
    EXPECT_EQ(http->sent.size(), 3u);
}

}  // namespace
}  // namespace lumeno
