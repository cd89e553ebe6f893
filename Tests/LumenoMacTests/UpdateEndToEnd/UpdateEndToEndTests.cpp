// The update path on real parts: an installed Lumeno 1.6.1 (a test build that trusts a test key) runs
// headless against the local service and a virtual microphone, finds 1.6.2 in the service's manifest,
// downloads, verifies and installs it, drains its session, releases its lease, starts the new instance
// and exits; the new instance takes over. A tampered update is never installed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "BuildSettings.h"
#include "Credentials/FileCredentialStore.h"
#include "Json.h"
#include "Support/LocalServiceProcess.h"
#include "TemporaryDirectory.h"
#include "VirtualMicrophone.h"

extern char** environ;

namespace lumeno::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long real parts may take on a loaded machine; never reached when things work.
constexpr double patience = 90;

const fs::path variants = LUMENO_UPDATE_VARIANTS;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Polls `condition` until it holds or `seconds` pass.
bool eventually(const std::function<bool()>& condition, double seconds = patience) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The exit status of a child, once it has exited within `seconds`.
std::optional<int> exitStatus(pid_t pid, double seconds = patience) {
    std::optional<int> result;
    eventually([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }, seconds);
    return result;
}

// Runs a shell command to completion; its exit status.
int shell(const std::string& command) {
    pid_t pid = 0;
    std::vector<std::string> args = {"/bin/sh", "-c", command};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string speech(double seconds) {
    const auto samples = static_cast<std::size_t>(seconds * 24000);
    std::string bytes(samples * 2, '\0');
    for (std::size_t i = 0; i < samples; ++i) {
        const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>((i / 24) % 2 ? 8000 : -8000));
        bytes[2 * i] = static_cast<char>(word & 0xff);
        bytes[2 * i + 1] = static_cast<char>(word >> 8);
    }
    return bytes;
}

// Lines of the service's request log: method and target, in order.
std::vector<std::pair<std::string, std::string>> requests(const fs::path& stateDirectory) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(readFile(stateDirectory / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        auto record = Json::parse(line);
        if (record && record->is_object()) out.emplace_back(record->value("method", ""), record->value("target", ""));
    }
    return out;
}

class UpdateEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The new instance is a child of the old one; when the old one exits it becomes ours.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }

    void SetUp() override {
        if (!fs::exists(variants / "installed-1.6.1") || !fs::exists(variants / "update-1.6.2/Lumeno-1.6.2.zip")) {
            GTEST_SKIP() << "the test builds of 1.6.1 and 1.6.2 are missing";
        }
        service_ = LocalServiceProcess::start();
        if (!service_) GTEST_SKIP() << "the local service is not available";
        stateDirectory_ = service_->control("state", std::nullopt).value("state_dir", "");
        ASSERT_FALSE(stateDirectory_.empty());

        // The installed layout, as `cmake --install` made it, in a folder of this test's own.
        fs::copy(variants / "installed-1.6.1", prefix(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto& entry : fs::recursive_directory_iterator(prefix())) {
            if (entry.is_directory() && entry.path().filename() == "Lumeno.app") application_ = entry.path();
        }
        ASSERT_FALSE(application_.empty());
        executable_ = application_ / "Contents/MacOS/LumenoMac";
        launcher_ = prefix() / "usr/bin/lumeno";
        ASSERT_TRUE(fs::exists(launcher_));
        pristine_ = readFile(executable_);

        fs::create_directories(home());
        fs::create_directories(folder_.path() / "run");
        fs::permissions(folder_.path() / "run", fs::perms::owner_all);
        const auto token = service_->connectDevice();
        ASSERT_FALSE(token.empty());
        FileCredentialStore store(home() / ".config" / build::applicationIdentifier / "credentials");
        ASSERT_TRUE(store.write(build::applicationIdentifier, token).ok());
    }

    void TearDown() override {
        stopFeeding();
        for (pid_t pid : started_) {
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // A new instance left running by a failed test: ours since its parent exited.
        if (executable_.empty()) return;
        for (int i = 0; i < 10; ++i) {
            const auto left = runningInstalled(0);
            if (!left) break;
            ::kill(*left, SIGKILL);
            ::waitpid(*left, nullptr, 0);
        }
    }

    fs::path prefix() const { return folder_.path() / "prefix"; }
    fs::path home() const { return folder_.path() / "home"; }
    fs::path log() const { return folder_.path() / "lumeno.log"; }
    fs::path defaultsFile() const { return home() / ".config" / build::applicationIdentifier / "defaults.json"; }

    std::optional<json> activation() const {
        auto defaults = Json::parse(readFile(defaultsFile()));
        if (!defaults || !defaults->is_object() || !defaults->contains("updateActivation")) return std::nullopt;
        return (*defaults)["updateActivation"];
    }
    void setActivation(const json& record) {
        auto defaults = Json::parse(readFile(defaultsFile())).value_or(json::object());
        if (!defaults.is_object()) defaults = json::object();
        defaults["updateActivation"] = record;
        fs::create_directories(defaultsFile().parent_path());
        writeFile(defaultsFile(), defaults.dump());
    }

    // Starts an installed Lumeno in the terminal, as a user would, with this test's home and service.
    pid_t launch(const fs::path& program) {
        std::map<std::string, std::string> environment = {
            {"HOME", home().string()},
            {"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"},
            {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
            {"LUMENO_BASE_URL", service_->origin()},
            {"LUMENO_CA_FILE", service_->caFile()},
            // No desktop buses here: the credential falls back to its file, sleep and wake stay silent.
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-session-bus").string()},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder_.path() / "no-system-bus").string()},
        };
        if (microphone_) environment["PULSE_SERVER"] = microphone_->server();
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& v : variables) envp.push_back(v.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {program.string(), "--headless"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(spawned, 0) << program;
        if (spawned == 0) started_.push_back(pid);
        return spawned == 0 ? pid : -1;
    }

    // A running process, other than `except`, whose program is the installed executable.
    std::optional<pid_t> runningInstalled(pid_t except) const {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto pid = static_cast<pid_t>(std::stol(name));
            std::error_code code;
            if (pid == except || fs::read_symlink(entry.path() / "exe", code) != executable_) continue;
            if (!code) return pid;
        }
        return std::nullopt;
    }

    bool logHas(const std::string& text) const { return readFile(log()).find(text) != std::string::npos; }
    std::size_t logAt(const std::string& text) const { return readFile(log()).find(text); }

    // Quit (SIGINT, as Ctrl-C): last words, lease released, exit 0.
    std::optional<int> quit(pid_t pid) {
        ::kill(pid, SIGINT);
        return exitStatus(pid);
    }

    // Speech into the virtual microphone, paced like a microphone, until stopped.
    void startFeeding() {
        feeding_ = true;
        feeder_ = std::thread([this] {
            const auto chunk = speech(0.1);
            while (feeding_) {
                microphone_->feed("vmic", chunk, 0.5);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    void stopFeeding() {
        feeding_ = false;
        if (feeder_.joinable()) feeder_.join();
    }

    // Publishes `archive` as the service's 1.6.2.
    void publish(const fs::path& archive) {
        auto answer = service_->control("update", json{{"version", "1.6.2"}, {"archive_path", archive.string()}});
        ASSERT_TRUE(answer.contains("manifest")) << answer.dump();
    }

    TemporaryDirectory folder_;
    std::unique_ptr<LocalServiceProcess> service_;
    std::unique_ptr<VirtualMicrophone> microphone_;
    fs::path stateDirectory_;
    fs::path application_;
    fs::path executable_;
    fs::path launcher_;
    std::string pristine_;
    std::vector<pid_t> started_;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

TEST_F(UpdateEndToEnd, InstalledAppUpdatesItselfAndHandsOverToTheNewInstance) {
    try {
        microphone_ = std::make_unique<VirtualMicrophone>();
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no PulseAudio test server: " << error.what();
    }
    publish(variants / "update-1.6.2/Lumeno-1.6.2.zip");
    // The launch check is answered late enough for the session to be streaming when the update lands,
    // so that the restart has last words to drain.
    service_->control("script", json{{"path", "/client-version.json"}, {"method", "GET"}, {"delay_ms", 8000},
                                     {"count", 1}});

    const pid_t old = launch(launcher_);
    startFeeding();
    ASSERT_TRUE(eventually([&] { return logHas("Listening"); })) << readFile(log());

    // The old instance installs, drains, releases, launches the new one and exits by itself.
    const auto status = exitStatus(old);
    ASSERT_TRUE(status.has_value()) << "1.6.1 did not exit\n" << readFile(log());
    EXPECT_EQ(*status, 0) << readFile(log());
    const auto text = readFile(log());
    const std::vector<std::string> steps = {"Listening",
                                            "Update · Installing Lumeno update…",
                                            "Update · Update installed · restarting…",
                                            "Update · Activating update · draining…",
                                            "Finishing last words…",
                                            "Update · Activating update · releasing…",
                                            "Update · Activating update · launching…",
                                            "Update · Activating update · completed…"};
    std::size_t at = 0;
    for (const auto& step : steps) {
        const auto found = text.find(step, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << text;
        at = found;
    }

    // The new instance runs from the installed folder, which now holds 1.6.2.
    std::optional<pid_t> fresh;
    ASSERT_TRUE(eventually([&] { return (fresh = runningInstalled(old)).has_value(); })) << readFile(log());
    EXPECT_TRUE(eventually([&] { return logHas("Lumeno 1.6.2 · service"); })) << readFile(log());
    EXPECT_FALSE(fs::exists(application_.parent_path() / "Lumeno.previous.app"));
    for (const auto& entry : fs::directory_iterator(application_.parent_path())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".lumeno-update-", 0), std::string::npos) << entry.path();
    }

    // The service saw the session's last words, the release of its lease, then the new instance's lease.
    std::string oldConnection;
    std::size_t released = 0;
    const auto seen = requests(stateDirectory_);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].first == "DELETE" && seen[i].second.rfind("/api/device/lease/", 0) == 0) {
            oldConnection = seen[i].second.substr(std::string("/api/device/lease/").size());
            released = i;
        }
    }
    ASSERT_FALSE(oldConnection.empty()) << "the old instance released no lease";
    EXPECT_TRUE(eventually([&] {
        const auto later = requests(stateDirectory_);
        for (std::size_t i = released + 1; i < later.size(); ++i) {
            if (later[i].first == "POST" && later[i].second == "/api/device/lease") return true;
        }
        return false;
    })) << "the new instance took no lease";
    bool drained = false;
    for (const auto& capture : service_->control("captures", std::nullopt).value("captures", json::array())) {
        const auto connections = capture.value("connection_ids", json::array());
        if (std::find(connections.begin(), connections.end(), oldConnection) == connections.end()) continue;
        const auto messages = capture.value("messages", json::object());
        drained = messages.value("stop", 0) == 1 && capture.value("audio_bytes", 0) > 0;
    }
    EXPECT_TRUE(drained) << service_->control("captures", std::nullopt).dump(2);

    // The restart is recorded as completed, for 1.6.2.
    EXPECT_TRUE(eventually([&] {
        auto record = activation();
        return record && record->value("version", "") == "1.6.2" && record->value("state", "") == "completed";
    })) << readFile(defaultsFile());

    // The new instance quits as cleanly as any.
    ASSERT_TRUE(eventually([&] { return readFile(log()).find("Listening", at) != std::string::npos; }))
        << readFile(log());
    EXPECT_EQ(quit(*fresh), std::optional<int>(0)) << readFile(log());
    stopFeeding();

    // The launch check of 1.6.2 itself: a restart left at "launching" (the old instance gone before it
    // wrote "completed") is completed by the new version when it starts.
    setActivation(json{{"version", "1.6.2"}, {"state", "launching"}, {"updated_at", 1.7e9}});
    const pid_t again = launch(launcher_);
    EXPECT_TRUE(eventually([&] {
        auto record = activation();
        return record && record->value("state", "") == "completed" && record->value("updated_at", 0.0) > 1.7e9;
    })) << readFile(defaultsFile());
    EXPECT_EQ(quit(again), std::optional<int>(0)) << readFile(log());
}

// A tampered update, and a signed older build offered as the new version: neither is installed.
TEST_F(UpdateEndToEnd, TamperedOrRelabelledUpdateIsNeverInstalled) {
    const auto work = folder_.path() / "refused";
    fs::create_directories(work);
    struct Case {
        const char* name;
        std::string make;
        fs::path archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        // The signed update unpacked, its program changed after signing, packed again.
        {"tampered",
         "cd " + quoted(work) + " && unzip -q " + quoted(variants / "update-1.6.2/Lumeno-1.6.2.zip") +
             " && printf 'x' >> Lumeno.app/Contents/MacOS/LumenoMac && zip -q -r -X tampered.zip Lumeno.app",
         work / "tampered.zip", "The downloaded app does not match its signed manifest"},
        // The installed 1.6.1 itself, properly signed as 1.6.1, published as 1.6.2.
        {"relabelled",
         "strip -o " + quoted(work / "LumenoMac") + " " + quoted(executable_) + " && " +
             quoted(fs::path(LUMENO_MAKE_UPDATE_ARCHIVE)) + " archive --key " +
             quoted(variants / "test-update-key.pem") + " --version 1.6.1 --out " + quoted(work / "old") +
             " --executable " + quoted(work / "LumenoMac") + " > /dev/null",
         work / "old/Lumeno-1.6.1.zip", "The downloaded app is signed as version 1.6.1, not version 1.6.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(shell(c.make), 0);
        publish(c.archive);
        // An earlier restart that never finished: 1.6.1 says so at launch.
        setActivation(json{{"version", "1.6.2"}, {"state", "launching"}, {"updated_at", 1.7e9}});
        fs::remove(log());

        const pid_t app = launch(launcher_);
        ASSERT_TRUE(eventually([&] { return logHas("Update · Update failed: "); })) << readFile(log());
        EXPECT_TRUE(logHas("Update · Update failed: " + c.message)) << readFile(log());
        EXPECT_TRUE(logHas("Update · Previous update restart was interrupted — click to retry")) << readFile(log());
        EXPECT_FALSE(logHas("Activating update")) << readFile(log());

        // Nothing was installed, nothing is left behind, and the application runs on.
        EXPECT_TRUE(readFile(executable_) == pristine_);
        EXPECT_FALSE(fs::exists(application_.parent_path() / "Lumeno.previous.app"));
        for (const auto& entry : fs::directory_iterator(application_.parent_path())) {
            EXPECT_EQ(entry.path().filename().string().rfind(".lumeno-update-", 0), std::string::npos) << entry.path();
        }
        EXPECT_EQ(::kill(app, 0), 0);
        EXPECT_EQ(activation()->value("state", ""), "launching");
        EXPECT_EQ(quit(app), std::optional<int>(0)) << readFile(log());
    }

    // The installed application still starts.
    ASSERT_EQ(shell(quoted(launcher_) + " --version > " + quoted(folder_.path() / "version.txt")), 0);
    EXPECT_EQ(readFile(folder_.path() / "version.txt"), "Lumeno 1.6.1\n");
}

}  // namespace
}  // namespace lumeno::testing

int main(int argc, char** argv) {
    // The local service's control client speaks TLS through Qt.
    QCoreApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
