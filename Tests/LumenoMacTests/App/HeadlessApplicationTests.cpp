// The application executable end to end, headless, as a user runs it: the local service over TLS on
// 127.0.0.1, a private PulseAudio server whose virtual microphone "speaks", and a private Secret
// Service (run through with-secret-service.sh in keyring mode; skipped anywhere else, so a test never
// touches the keyring of the user running it).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "App/ApplicationProcess.h"
#include "BuildSettings.h"
#include "CommaLocale.h"
#include "Controller/AppDelegate.h"
#include "Json.h"
#include "Platform/HeapTuning.h"
#include "Platform/SecretServiceStore.h"
#include "Support/LocalServiceProcess.h"
#include "TemporaryDirectory.h"
#include "VirtualMicrophone.h"

namespace lumeno::testing {
namespace {

// Seconds real parts may take; never reached when things work. The feed switch and a revocation are
// noticed at the next lease renewal (every 20 s), and the diagnostics timer fires every 30 s.
constexpr double patience = 90;

const std::string revokedMessage = "Device token was revoked";

// 24 kHz mono 16-bit: a second of a loud square wave, then half a second of near silence, so the
// speech gate opens and closes as it does for spoken sentences.
std::string speechWithPauses() {
    std::string bytes;
    const auto append = [&bytes](std::int16_t value) {
        const auto word = static_cast<std::uint16_t>(value);
        bytes.push_back(static_cast<char>(word & 0xff));
        bytes.push_back(static_cast<char>(word >> 8));
    };
    for (int i = 0; i < 24000; ++i) append((i / 24) % 2 ? 8000 : -8000);
    for (int i = 0; i < 12000; ++i) append(i % 2 ? 2 : -2);
    return bytes;
}

// Keeps writing speech into the microphone at its real rate while it lives.
class Speaker {
public:
    explicit Speaker(VirtualMicrophone& microphone) : thread_([this, &microphone] { speak(microphone); }) {}
    ~Speaker() {
        stop_ = true;
        thread_.join();
    }

private:
    void speak(VirtualMicrophone& microphone) {
        const std::string audio = speechWithPauses();
        constexpr std::size_t chunk = 4800;  // 100 ms
        auto next = std::chrono::steady_clock::now();
        std::size_t offset = 0;
        while (!stop_) {
            // Nobody records while the application is paused or not yet running: the FIFO fills and the
            // write gives up; the audio of that moment is simply not heard, as with a real microphone.
            microphone.feed("vmic", std::string_view(audio).substr(offset, chunk), 0.2);
            offset = (offset + chunk) % audio.size();
            next += std::chrono::milliseconds(100);
            std::this_thread::sleep_until(next);
            if (std::chrono::steady_clock::now() > next + std::chrono::seconds(1)) next = std::chrono::steady_clock::now();
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::vector<nlohmann::json> jsonLines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(contents(path));
    std::string line;
    while (std::getline(in, line)) {
        if (auto parsed = Json::parse(line)) lines.push_back(*parsed);
    }
    return lines;
}

bool waitUntil(const std::function<bool()>& done, double seconds = patience) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

class HeadlessApplication : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("LUMENO_TEST_SECRET_SERVICE");
        if (!mode || std::string(mode) != "keyring") GTEST_SKIP() << "needs with-secret-service.sh (keyring)";
        if (!ApplicationProcess::available()) GTEST_SKIP() << "the application was not built";
        service_ = LocalServiceProcess::start();
        if (!service_) GTEST_SKIP() << "the local service is not available";
        try {
            microphone_ = std::make_unique<VirtualMicrophone>();
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no PulseAudio test server: " << error.what();
        }
        speaker_ = std::make_unique<Speaker>(*microphone_);
        std::filesystem::create_directories(home());
    }

    void TearDown() override {
        if (HasFailure()) printJournal();
        application_.reset();
        speaker_.reset();
        // The Secret Service outlives the test: leave nothing in it for the next one.
        if (service_) (void)SecretServiceStore().remove(build::applicationIdentifier);
    }

    std::filesystem::path home() const { return folder_.path() / "home"; }

    // What the application recorded, for a failure that its status lines alone do not explain.
    void printJournal() const {
        const auto logs = home() / "Library/Logs/Lumeno";
        std::error_code error;
        if (!std::filesystem::is_directory(logs, error)) return;
        for (const auto& entry : std::filesystem::directory_iterator(logs, error)) {
            if (entry.path().extension() != ".jsonl") continue;
            std::cerr << "--- " << entry.path().filename().string() << "\n";
            std::ifstream file(entry.path());
            for (std::string line; std::getline(file, line);) std::cerr << line << "\n";
        }
    }

    ApplicationProcess& launch(std::vector<std::string> variables = {}, std::vector<std::string> arguments = {}) {
        const auto logs = folder_.path() / ("run-" + std::to_string(++runs_));
        std::filesystem::create_directories(logs);
        application_ = std::make_unique<ApplicationProcess>(
            ApplicationProcess::Environment{home(), microphone_->server(), service_->origin(), service_->caFile(),
                                            std::move(variables), std::move(arguments)},
            logs);
        EXPECT_TRUE(application_->started());
        return *application_;
    }

    // Ctrl-C: the last words are drained, the lease released, and the program exits 0.
    void quit() {
        application_->signal(SIGINT);
        EXPECT_EQ(application_->waitForExit(patience), 0) << application_->output();
    }

    // Bytes of audio the service received over all captures.
    std::int64_t audioReceived() {
        std::int64_t total = 0;
        const auto answer = service_->control("captures", std::nullopt);
        for (const auto& capture : answer.value("captures", nlohmann::json::array())) {
            total += capture.value("audio_bytes", std::int64_t{0});
        }
        return total;
    }

    bool audioGrowsBeyond(std::int64_t bytes) {
        return waitUntil([&] { return audioReceived() > bytes; });
    }

    std::size_t activeLeases() {
        std::size_t count = 0;
        for (const auto& lease : service_->control("state", std::nullopt).value("leases", nlohmann::json::object())) {
            if (lease.value("active", false)) ++count;
        }
        return count;
    }

    std::vector<nlohmann::json> uploadedEvents() {
        return jsonLines(service_->stateDirectory() / "diagnostics" / "events.jsonl");
    }

    std::size_t uploads() { return jsonLines(service_->stateDirectory() / "diagnostics" / "uploads.jsonl").size(); }

    TemporaryDirectory folder_;
    std::unique_ptr<LocalServiceProcess> service_;
    std::unique_ptr<VirtualMicrophone> microphone_;
    std::unique_ptr<Speaker> speaker_;
    std::unique_ptr<ApplicationProcess> application_;
    int runs_ = 0;
};

// Numbers in the journal and in the names of recovery audio, as the service and the store read them.
void expectDecimalPoints(const std::filesystem::path& home) {
    std::size_t peaks = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home / "Library/Logs/Lumeno")) {
        if (entry.path().extension() != ".jsonl") continue;
        for (const auto& line : jsonLines(entry.path())) {
            if (!line.contains("gate_peak_dbfs")) continue;
            ++peaks;
            EXPECT_TRUE(std::regex_match(line.value("gate_peak_dbfs", ""), std::regex(R"(-?[0-9]+\.[0-9])")))
                << line.dump();
        }
    }
    EXPECT_GT(peaks, 0U);
    std::size_t segments = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home / "Library/Application Support/Lumeno/Recovery Audio")) {
        ++segments;
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"([0-9]{17}\.[0-9]{6}-[-0-9A-F]{36}\.wav)")))
            << entry.path();
    }
    EXPECT_GT(segments, 0U);
}

TEST_F(HeadlessApplication, ConnectsStreamsPausesWithTheFeedAndReleasesOnCtrlC) {
    // Run with German number formatting: a decimal comma.
    const auto locales = CommaLocale::folder();
    ASSERT_TRUE(locales) << "localedef could not make a locale with a decimal comma";
    auto& app = launch({"LANG=C.UTF-8", "LC_ALL=", "LC_NUMERIC=" + std::string(CommaLocale::name),
                        "LOCPATH=" + locales->string()});
    // A first run offers the connection itself; the service approves the device on its own.
    auto seen = app.waitForStatus("Connected", patience);
    ASSERT_TRUE(seen) << app.output();
    seen = app.waitForStatus("Listening", patience, *seen);
    ASSERT_TRUE(seen) << app.output();

    // It started itself once more with the heap it runs all day with, under its own name.
    const auto proc = std::filesystem::path("/proc") / std::to_string(app.pid());
    std::ifstream environment(proc / "environ");
    const std::string started((std::istreambuf_iterator<char>(environment)), std::istreambuf_iterator<char>());
    EXPECT_NE(started.find(std::string(HeapTuning::variable) + "=" + HeapTuning::setting + '\0'), std::string::npos);
    std::ifstream comm(proc / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "LumenoMac");

    // The token is kept in the Secret Service, not in the fallback file.
    const auto stored = SecretServiceStore().read(build::applicationIdentifier);
    ASSERT_TRUE(stored.ok());
    ASSERT_TRUE(stored->has_value());
    EXPECT_EQ(stored->value().rfind("lu_capture_", 0), 0U);
    EXPECT_FALSE(std::filesystem::exists(home() / ".config" / build::applicationIdentifier / "credentials" /
                                         build::applicationIdentifier));
    EXPECT_TRUE(audioGrowsBeyond(0)) << app.output();

    // The feed switched off pauses capture; switched on again, it resumes by itself.
    service_->control("feed", nlohmann::json{{"enabled", false}});
    seen = app.waitForStatus(AppDelegate::feedDisabledStatus, patience, *seen);
    ASSERT_TRUE(seen) << app.output();
    EXPECT_TRUE(waitUntil([&] { return activeLeases() == 0; })) << app.output();
    const auto heardBeforeResume = audioReceived();
    service_->control("feed", nlohmann::json{{"enabled", true}});
    seen = app.waitForStatus("Listening", patience, *seen);
    ASSERT_TRUE(seen) << app.output();
    EXPECT_TRUE(audioGrowsBeyond(heardBeforeResume)) << app.output();
    EXPECT_EQ(activeLeases(), 1U);

    quit();
    const auto lines = app.statuses();
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines[lines.size() - 2], "Finishing last words…") << app.output();
    EXPECT_EQ(lines.back(), "Paused") << app.output();
    EXPECT_EQ(activeLeases(), 0U);
    expectDecimalPoints(home());
}

TEST_F(HeadlessApplication, RevokedTokenStopsWithTheServicesMessage) {
    auto& app = launch();
    auto seen = app.waitForStatus("Listening", patience);
    ASSERT_TRUE(seen) << app.output();
    EXPECT_TRUE(audioGrowsBeyond(0)) << app.output();

    service_->control("revoke", nlohmann::json{{"all", true}});
    seen = app.waitForStatus(revokedMessage, patience, *seen);
    ASSERT_TRUE(seen) << app.output();
    // Stopped for good: it stays until Quit, capturing nothing, and asks to be connected again.
    EXPECT_TRUE(waitUntil([&] { return activeLeases() == 0; })) << app.output();
    const auto heard = audioReceived();
    app.signal(SIGINT);
    EXPECT_EQ(app.waitForExit(patience), 0) << app.output();
    EXPECT_EQ(audioReceived(), heard);
    EXPECT_EQ(app.statuses().back(), "Paused") << app.output();

    // Asked to connect again, the next run does so without a restart of the service's side.
    const auto revoked = SecretServiceStore().read(build::applicationIdentifier);
    ASSERT_TRUE(revoked.ok() && revoked->has_value());
    auto& again = launch({}, {"--connect"});
    seen = again.waitForStatus("Connected", patience);
    ASSERT_TRUE(seen) << again.output();
    seen = again.waitForStatus("Listening", patience, *seen);
    ASSERT_TRUE(seen) << again.output();
    EXPECT_TRUE(audioGrowsBeyond(heard)) << again.output();
    const auto replaced = SecretServiceStore().read(build::applicationIdentifier);
    ASSERT_TRUE(replaced.ok() && replaced->has_value());
    EXPECT_NE(replaced->value(), revoked->value());
    quit();
}

// A second launch of the same user (menu entry, autostart, the command) finds the running instance, has it
// show itself and exits; a killed instance leaves nothing that blocks the next launch.
TEST_F(HeadlessApplication, SecondLaunchShowsTheRunningInstanceAndExits) {
    auto& first = launch();
    auto seen = first.waitForStatus("Listening", patience);
    ASSERT_TRUE(seen) << first.output();
    ASSERT_TRUE(audioGrowsBeyond(0)) << first.output();
    const auto leases = [&] {
        std::set<std::string> ids;
        const auto state = service_->control("state", std::nullopt);
        if (const auto found = state.find("leases"); found != state.end() && found->is_object()) {
            for (auto lease = found->begin(); lease != found->end(); ++lease) ids.insert(lease.key());
        }
        return ids;
    };
    const auto captures = [&] { return service_->control("captures", std::nullopt).value("captures", nlohmann::json::array()).size(); };
    const auto journal = home() / "Library/Logs/Lumeno";
    const auto starts = [&] {
        std::size_t count = 0;
        for (const auto& line : jsonLines(journal / "events.jsonl")) count += line.value("event", "") == "process_started";
        return count;
    };
    const auto leasesBefore = leases();
    const auto capturesBefore = captures();
    const auto marker = contents(journal / "active-session.json");
    const auto startsBefore = starts();
    ASSERT_FALSE(marker.empty());
    ASSERT_EQ(leasesBefore.size(), 1U);

    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto logs = folder_.path() / ("second-" + std::to_string(attempt));
        std::filesystem::create_directories(logs);
        const auto shownBefore = first.statuses().size();
        ApplicationProcess second({home(), microphone_->server(), service_->origin(), service_->caFile(), {}, {}}, logs);
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.waitForExit(patience), 0) << second.output();
        EXPECT_EQ(second.standardOutput(), "Lumeno is already running; showed it.\n") << second.output();
        EXPECT_EQ(second.errorOutput(), "");
        // The running instance printed its status line again and goes on as before.
        seen = first.waitForStatus("Listening", patience, shownBefore);
        EXPECT_TRUE(seen) << first.output();
    }
    // Asked to connect again, a second launch cannot do that while the first runs: it says so and fails.
    {
        const auto logs = folder_.path() / "second-connect";
        std::filesystem::create_directories(logs);
        const auto shownBefore = first.statuses().size();
        ApplicationProcess second({home(), microphone_->server(), service_->origin(), service_->caFile(), {}, {"--connect"}},
                                  logs);
        EXPECT_EQ(second.waitForExit(patience), 1) << second.output();
        EXPECT_EQ(second.standardOutput(), "");
        EXPECT_EQ(second.errorOutput(), "Lumeno is already running; quit it first to connect this computer again.\n");
        EXPECT_TRUE(first.waitForStatus("Listening", patience, shownBefore)) << first.output();
    }
    const auto heard = audioReceived();
    EXPECT_TRUE(audioGrowsBeyond(heard)) << first.output();
    EXPECT_EQ(leases(), leasesBefore);
    EXPECT_EQ(captures(), capturesBefore);
    // The second launches opened no journal session of their own.
    EXPECT_EQ(contents(journal / "active-session.json"), marker);
    EXPECT_EQ(starts(), startsBefore);

    // Killed, it can clean nothing up; the next launch starts all the same.
    first.signal(SIGKILL);
    EXPECT_EQ(first.waitForExit(patience), 128 + SIGKILL);
    auto& next = launch();
    EXPECT_TRUE(next.waitForStatus("Listening", patience)) << next.output();
    quit();
}

// The options a user types, answered by the real program before it starts anything.
TEST(ApplicationCommandLine, HelpVersionAndUnknownOptions) {
    if (!ApplicationProcess::available()) GTEST_SKIP() << "the application was not built";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // printed on standard output, at its start
        std::string errorOutput;
    };
    const std::string version = std::string("Lumeno ") + build::clientVersion + "\n";
    const Case cases[] = {
        {{"--help"}, 0, "Usage: LumenoMac [--headless] [--connect]\n", ""},
        {{"-h"}, 0, "Usage: LumenoMac [--headless] [--connect]\n", ""},
        {{"--version"}, 0, version, ""},
        {{"--frobnicate"}, 2, "", "LumenoMac: unknown option --frobnicate\n\nUsage: LumenoMac"},
        {{"--connect", "now"}, 2, "", "LumenoMac: unknown option now\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        TemporaryDirectory folder;
        ApplicationProcess app({folder.path() / "home", "", "https://127.0.0.1:9", "", {}, c.arguments}, folder.path());
        ASSERT_TRUE(app.started());
        EXPECT_EQ(app.waitForExit(patience), c.status) << app.output();
        EXPECT_EQ(app.standardOutput().rfind(c.output, 0), 0U) << app.output();
        if (c.output.empty()) {
            EXPECT_EQ(app.standardOutput(), "");
        }
        EXPECT_EQ(app.errorOutput().rfind(c.errorOutput, 0), 0U) << app.output();
        if (c.errorOutput.empty()) {
            EXPECT_EQ(app.errorOutput(), "");
        }
    }
    // The help names every option.
    TemporaryDirectory folder;
    ApplicationProcess app({folder.path() / "home", "", "https://127.0.0.1:9", "", {}, {"--help"}}, folder.path());
    ASSERT_EQ(app.waitForExit(patience), 0) << app.output();
    for (const char* option : {"--headless", "--connect", "--help", "--version"}) {
        EXPECT_NE(app.standardOutput().find(option), std::string::npos) << option;
    }
}

// Every journal record and every crash reaches the service exactly once, across runs.
TEST_F(HeadlessApplication, UploadsJournalAndCrashReportsOnce) {
    // The crash below must not leave a core file behind (children inherit the limit).
    rlimit noCore{0, 0};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &noCore), 0);

    // First run: connects, and its diagnostics timer uploads the journal.
    {
        auto& app = launch();
        ASSERT_TRUE(app.waitForStatus("Listening", patience)) << app.output();
        ASSERT_TRUE(waitUntil([&] { return uploads() > 0; })) << app.output();
        quit();
    }
    const auto firstRun = uploadedEvents();
    ASSERT_FALSE(firstRun.empty());

    // Second run: crashes while listening and leaves a report in the home folder.
    {
        auto& app = launch();
        ASSERT_TRUE(app.waitForStatus("Listening", patience)) << app.output();
        app.signal(SIGSEGV);
        EXPECT_EQ(app.waitForExit(patience), 128 + SIGSEGV) << app.output();
    }
    const auto reports = home() / "Library/Logs/DiagnosticReports";
    ASSERT_TRUE(std::filesystem::exists(reports));
    std::size_t reportCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(reports)) {
        if (entry.path().extension() == ".ips") ++reportCount;
    }
    EXPECT_EQ(reportCount, 1U);

    // Third run: its launch sync sends the crash and what the earlier runs left; a later sync of the
    // same run sends new records only.
    {
        auto& app = launch();
        const auto crashes = [&] {
            std::size_t count = 0;
            for (const auto& event : uploadedEvents()) count += event.value("event", "") == "crash_report";
            return count;
        };
        ASSERT_TRUE(waitUntil([&] { return crashes() > 0; })) << app.output();
        const auto uploadsWithCrash = uploads();
        ASSERT_TRUE(waitUntil([&] { return uploads() > uploadsWithCrash; })) << app.output();
        EXPECT_EQ(crashes(), 1U);
        quit();
    }

    const auto events = uploadedEvents();
    std::set<std::string> hashes;
    std::size_t crashes = 0;
    for (const auto& event : events) {
        EXPECT_TRUE(event.value("hash_verified", false)) << event.dump();
        EXPECT_TRUE(hashes.insert(event.value("event_hash", "")).second) << "sent twice: " << event.dump();
        if (event.value("event", "") != "crash_report") continue;
        ++crashes;
        EXPECT_EQ(event.value("signal", ""), "SIGSEGV") << event.dump();
        EXPECT_FALSE(event.value("frames", "").empty()) << event.dump();
    }
    EXPECT_EQ(crashes, 1U);
    // The first run's records are all still there, each once.
    for (const auto& event : firstRun) EXPECT_EQ(hashes.count(event.value("event_hash", "")), 1U);
}

}  // namespace
}  // namespace lumeno::testing
