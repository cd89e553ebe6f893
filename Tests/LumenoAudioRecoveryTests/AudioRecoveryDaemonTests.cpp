// The daemon as a real process on a socket in a temporary folder, with harmless restart commands.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "AudioRecovery/AudioRecoveryHarness.h"
#include "AudioRecoveryDaemon.h"
#include "AudioRecoveryIdentity.h"
#include "AudioRecoveryPeer.h"
#include "AudioRecoveryServer.h"
#include "AudioRecoveryService.h"
#include "AudioRestartCooldown.h"
#include "ChildProcess.h"
#include "FirstEvent.h"
#include "Platform/UnixAudioRecoveryConnection.h"
#include "TemporaryDirectory.h"

namespace fs = std::filesystem;
using lumeno::AudioRecoveryDaemon;
using lumeno::AudioRecoveryServer;
using lumeno::AudioRecoveryService;
using lumeno::AudioRestartCooldown;
using lumeno::testing::ChildProcess;
using lumeno::testing::firstEvent;
using lumeno::testing::readFile;
using lumeno::testing::TemporaryDirectory;
using lumeno::testing::writeFile;

namespace {

// The line the probe prints for an accepted request: "reply", then 1 or 0 for yes or no, then the
// daemon's message. Most tests append "closed\n" and compare the whole output, so an extra reply
// or a connection that stays open makes them fail.
const std::string requested = std::string("reply 1 ") + AudioRecoveryService::requestedMessage + "\n";
std::string refusedWith(const std::string& message) { return "reply 0 " + message + "\n"; }

// Seconds since the epoch with a fraction. It reads the realtime clock because the tests compare
// it with the times in cooldown files, which must still mean something after a daemon restart.
double wallClock() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Tells whether something listens on the socket. A successful call is a real connection that
// closes without sending a byte, so the daemon has to cope with such callers, and under socket
// activation this call is what gets the helper started.
bool canConnect(const fs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The struct was zeroed and the copy leaves out the last byte, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Polls up to 1000 times with 10 ms between checks, so it gives up after about ten seconds plus
// the time the condition itself takes. Callers that wait for a process also test whether it has
// exited, which ends the wait early.
template <typename Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives each test its own folder, with a copy of the probe in "app" as the installed application.
// A test starts the daemon with a restart command, runs the probe as a caller, compares its
// printed answer and stops the daemon. The cooldown files under state() outlive a stop, so a
// second start in the same test sees the earlier attempts. The tests must run as root: they change
// owners, run programs as another user and expect files owned by uid 0.
class AudioRecoveryDaemonTest : public ::testing::Test {
protected:
    // The modes are set with chmod because the umask cannot narrow them. Other users need to pass
    // through the folder and "app" to run the probe.
    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir.path() / "app");
        fs::create_directories(dir.path() / "elsewhere");
        fs::create_directories(dir.path() / "logs");
        ::chmod((dir.path() / "app").c_str(), 0755);
        // A copy belongs to the user running the tests and can have its owner and mode changed
        // without touching the built program.
        fs::copy_file(LUMENO_AUDIO_RECOVERY_PROBE, application());
        ::chmod(application().c_str(), 0755);
    }

    // Looked up at every call, so a derived fixture can set trustedApplication and every later
    // path and command line follows. While it is empty, the probe's copy is the trusted program.
    fs::path application() const {
        return trustedApplication.empty() ? dir.path() / "app" / "AudioRecoveryProbe" : trustedApplication;
    }
    fs::path socket() const { return dir.path() / "run" / "socket"; }
    fs::path state() const { return dir.path() / "state"; }
    // The cooldown file of the user who asks (root, unless the test says otherwise).
    fs::path checkpoint(uid_t user = 0) const { return state() / std::to_string(user) / "last-attempt"; }
    fs::path logs() const { return dir.path() / "logs"; }

    // A shell script as the restart command; it runs with PATH=/usr/bin:/bin and nothing else.
    fs::path script(const std::string& name, const std::string& body) const {
        auto path = dir.path() / name;
        writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
        return path;
    }
    fs::path marker(const std::string& name) const { return dir.path() / name; }

    // Everything after "--" is the restart command, so its own options, such as "--uid", are not
    // read as the daemon's. The daemon replaces "{uid}" with the caller's user id. On success the
    // function returns with the daemon already accepting connections.
    void startDaemon(std::vector<std::string> command) {
        std::vector<std::string> arguments{LUMENO_AUDIO_RECOVERY_BINARY,   "--socket",         socket().string(),
                                           "--application",                application().string(),
                                           "--state-directory",            state().string(), "--"};
        arguments.insert(arguments.end(), command.begin(), command.end());
        daemon = std::make_unique<ChildProcess>(arguments, logs());
        // A daemon that dies at startup ends the wait at once, and the next check then shows what
        // it wrote to its error output.
        ASSERT_TRUE(eventually([&] { return canConnect(socket()) || !daemon->running(); }));
        ASSERT_TRUE(daemon->running()) << daemon->wait().errorOutput;
    }

    // SIGTERM must lead to exit status 0, so every test that ends here also checks an orderly
    // shutdown. Waiting for the exit before dropping the handle lets a test start another daemon
    // on the same socket and state folder.
    void stopDaemon() {
        daemon->signal(SIGTERM);
        auto outcome = daemon->wait();
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        daemon.reset();
    }

    // Runs `client` as a separate process, because the daemon judges a caller by the program it
    // runs and by its user. A refusal is part of the output, not of the exit status: the probe
    // must exit with 0 either way. Without `runAs` it keeps the test's own user.
    std::string probe(const std::string& mode, const fs::path& client, std::optional<uid_t> runAs = {}) const {
        auto outcome = ChildProcess::run({client.string(), socket().string(), mode}, logs(), runAs);
        EXPECT_EQ(outcome.status, 0) << outcome.errorOutput;
        return outcome.output;
    }
    // Fits tests where application() is the probe. In AudioRecoveryConnectionTest that path is the
    // test program itself, which does not take the probe's arguments.
    std::string probe(const std::string& mode = "request") const { return probe(mode, application()); }

    // A copy of a program that every user can run, wherever this checkout lives.
    fs::path runnableCopy(const fs::path& program) const {
        // The copy goes into "app", which SetUp opened to other users. A second call for the same
        // program reuses the first copy.
        auto copy = dir.path() / "app" / program.filename();
        if (!fs::exists(copy)) fs::copy_file(program, copy);
        ::chmod(copy.c_str(), 0755);
        return copy;
    }

    TemporaryDirectory dir;
    std::unique_ptr<ChildProcess> daemon;
    fs::path trustedApplication;
};

// The ordinary user of these tests. The same number also serves as the group id where a file is
// given away.
constexpr uid_t nobody = 65534;

}  // namespace

TEST_F(AudioRecoveryDaemonTest, RestartsForTheInstalledApplicationAndRecordsTheAttempt) {
    auto arguments = marker("arguments");
    startDaemon({script("restart", "echo \"$@\" > " + arguments.string()).string(), "--uid", "{uid}"});
    double before = wallClock();
    EXPECT_EQ(probe(), requested + "closed\n");
    double after = wallClock();

    // The command learns whose audio server to restart.
    EXPECT_EQ(readFile(arguments), "--uid " + std::to_string(::getuid()) + "\n");

    auto text = readFile(checkpoint());
    auto recorded = AudioRestartCooldown::parse(text);
    ASSERT_TRUE(recorded) << text;
    // The bounds leave room for a time stored in whole seconds, rounded either way: with before =
    // 100.7 and after = 100.9, both 100 and 101 pass.
    EXPECT_GE(*recorded, std::floor(before));
    EXPECT_LE(*recorded, after + 1);
    struct stat st{};
    ASSERT_EQ(::stat(checkpoint().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
    // also fails if one of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(state().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // Ten minutes or ten milliseconds later: refused, and the file is left as it was.
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
    // If a refusal rewrote the time, a user who kept asking would push the end of the wait further
    // away with each try.
    EXPECT_EQ(readFile(checkpoint()), text);
    stopDaemon();
}

// The second daemon knows of the attempt only through the file, so this fails if the cooldown is
// kept in memory alone. Removing the file between two runs shows the reverse: nothing else
// remembers the attempt.
TEST_F(AudioRecoveryDaemonTest, TheCooldownSurvivesADaemonRestart) {
    startDaemon({"/bin/true"});
    EXPECT_EQ(probe(), requested + "closed\n");
    auto text = readFile(checkpoint());
    stopDaemon();

    startDaemon({"/bin/true"});
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
    EXPECT_EQ(readFile(checkpoint()), text);
    stopDaemon();

    // Deleting the file (root only) clears the cooldown.
    fs::remove(checkpoint());
    startDaemon({"/bin/true"});
    EXPECT_EQ(probe(), requested + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, ASecondRequestWhileTheCommandRunsIsRefusedAtOnce) {
    auto started = marker("started");
    auto release = marker("release");
    // The script reports that it has begun by creating "started", then holds the restart open
    // until "release" exists. That gives the test a known moment at which the command is running.
    startDaemon({script("restart", ": > " + started.string() + "\nwhile [ ! -e " + release.string() +
                                       " ]; do sleep 0.05; done")
                     .string()});
    std::string first;
    std::thread firstCaller([&] { first = probe(); });
    // Without this wait the second request could reach the daemon first, and the two answers would
    // be swapped.
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));

    // The first attempt is already on record by now, so this answer also shows that a running
    // command is reported ahead of the cooldown.
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::alreadyRunningMessage) + "closed\n");
    // This has to come before the join, since the first caller gets its reply once the script
    // ends. It must also come within the five seconds after which the daemon kills the command.
    writeFile(release, "");
    firstCaller.join();
    EXPECT_EQ(first, requested + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, AHangingCommandIsKilledAfterFiveSecondsWithASingleReply) {
    auto pidFile = marker("pid");
    // `exec` turns the shell into the sleeping process, so the recorded pid is that of the process
    // that hangs. Without it, sleep would be a child of the shell and the check below would tell
    // nothing about it.
    startDaemon({script("restart", "echo $$ > " + pidFile.string() + "\nexec sleep 60").string()});
    // The probe reads until the daemon closes: a second reply would show here.
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::timedOutMessage) + "closed\n");
    auto pid = std::stoi(readFile(pidFile));
    // Signal 0 delivers nothing and only asks whether the pid exists. A killed process that no one
    // has waited for still exists, so this passes once it is dead and also reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the command still runs";
    // The attempt was recorded before the command ran.
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, ReportsACommandThatFailsOrCannotRun) {
    // The message gives the exit code, or the signal number if a signal ended the command: SIGSEGV
    // is 11 on Linux. The third case never starts a process, so its message carries the launch
    // error instead.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{script("restart", "exit 3").string()}, "Audio-service restart failed (exit 3)."},
        {{script("crash", "kill -SEGV $$").string()}, "Audio-service restart failed (exit 11)."},
        {{(dir.path() / "missing").string()},
         "Audio-service restart could not run: Cannot launch " + (dir.path() / "missing").string() +
             ": No such file or directory"},
    };
    for (const auto& [command, message] : cases) {
        SCOPED_TRACE(message);
        // Clears the cooldown left by the case before; in the first round there is no file and the
        // call does nothing. Each case needs its own daemon because the command is fixed at
        // startup.
        fs::remove(checkpoint());
        startDaemon(command);
        EXPECT_EQ(probe(), refusedWith(message) + "closed\n");
        // A failed command still starts the cooldown.
        EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
        stopDaemon();
    }
}

TEST_F(AudioRecoveryDaemonTest, RefusesAnUnreadableCooldownFileAndLeavesItAlone) {
    startDaemon({"/bin/true"});
    // The number must fill the whole file: a line break after it, a space before it or a letter
    // behind it spoils it. "nan", "inf" and "0x10" matter because the usual C number parsers
    // accept them, and a comparison with "nan" is false whichever way it is made.
    for (const std::string text : {"", "nan", "inf", "1734100000.5\n", " 1734100000.5", "17341000x", "0x10"}) {
        SCOPED_TRACE("\"" + text + "\"");
        // The daemon has recorded nothing yet, so the user's folder may not exist. In later rounds
        // this does nothing.
        fs::create_directories(checkpoint().parent_path());
        writeFile(checkpoint(), text, 0600);
        // A file that cannot be understood counts as a reason to refuse, not as an expired
        // cooldown. One daemon serves every round, so the file must be read anew for each request.
        EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::invalidCooldownMessage) + "closed\n");
        EXPECT_EQ(readFile(checkpoint()), text);
    }
    // An attempt recorded over 30 minutes ago lets the next one through.
    writeFile(checkpoint(), AudioRestartCooldown::format(wallClock() - 1801), 0600);
    // 1801 seconds is one second past the 30 minutes, and the same daemon that refused the broken
    // files now accepts.
    EXPECT_EQ(probe(), requested + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, RefusesCallersThatAreNotTheInstalledApplication) {
    startDaemon({"/bin/true"});
    const auto impostor = dir.path() / "elsewhere" / "AudioRecoveryProbe";
    // The copy has the same name and the same bytes, so its location is the one thing that can
    // give it away.
    fs::copy_file(application(), impostor);
    ::chmod(impostor.c_str(), 0755);
    const std::string refused = refusedWith(AudioRecoveryServer::untrustedCallerMessage) + "closed\n";

    // The same program in another place is not the installed application, whoever runs it.
    EXPECT_EQ(probe("request", impostor), refused);
    auto otherUser = ChildProcess::run({impostor.string(), socket().string(), "request"}, logs(), nobody);
    EXPECT_EQ(otherUser.output, refused) << otherUser.errorOutput;

    // Neither is the installed path when someone other than root could have put it there.
    const std::pair<const char*, std::function<void()>> tampered[] = {
        {"group-writable", [&] { ::chmod(application().c_str(), 0775); }},
        {"world-writable", [&] { ::chmod(application().c_str(), 0757); }},
        {"owned by another user", [&] { ASSERT_EQ(::chown(application().c_str(), nobody, nobody), 0); }},
    };
    for (const auto& [name, tamper] : tampered) {
        SCOPED_TRACE(name);
        tamper();
        EXPECT_EQ(probe(), refused);
        // Back to the accepted state, so the next case again differs in one point and the request
        // after the loop can succeed.
        ASSERT_EQ(::chown(application().c_str(), 0, 0), 0);
        ::chmod(application().c_str(), 0755);
    }
    EXPECT_FALSE(fs::exists(checkpoint())) << "a refused caller must not start the cooldown";
    EXPECT_EQ(probe(), requested + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, RefusesMalformedRequestsAndKeepsServing) {
    startDaemon({"/bin/true"});
    const std::string refused = refusedWith(AudioRecoveryServer::invalidRequestMessage) + "closed\n";
    // The probe turns each of these words into a different bad message. All get the same refusal
    // and a closed connection, and none may start the cooldown, or the valid request at the end
    // would be refused.
    for (const char* mode : {"garbage", "unknown", "text", "oversized"}) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(probe(mode), refused);
    }
    EXPECT_FALSE(fs::exists(checkpoint()));
    EXPECT_EQ(probe(), requested + "closed\n");
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, ACallerThatSaysNothingBlocksNoOneAndIsDropped) {
    startDaemon({"/bin/true"});
    std::string silent;
    std::thread silentCaller([&] { silent = probe("silent"); });
    // This caller's output is dropped, but probe() still checks that it exits with 0.
    std::thread otherSilentCaller([&] { probe("silent"); });
    // Time for both silent callers to connect, so that the request below competes with two open
    // connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(probe(), requested + "closed\n");
    silentCaller.join();
    otherSilentCaller.join();
    // A caller that sent nothing gets no reply line; its connection is just closed.
    EXPECT_EQ(silent, "closed\n");
    stopDaemon();
}

// The command restarts only the caller's audio server: one user's attempt must not use up another's.
TEST_F(AudioRecoveryDaemonTest, EachUserHasItsOwnCooldown) {
    auto arguments = marker("arguments");
    // The script appends with ">>", so the file keeps one line for each run, in order. The refused
    // requests further down must not add any.
    startDaemon({script("restart", "echo \"$@\" >> " + arguments.string()).string(), "--uid", "{uid}"});
    EXPECT_EQ(probe("request", application(), nobody), requested + "closed\n");
    EXPECT_EQ(probe(), requested + "closed\n");
    EXPECT_EQ(readFile(arguments), "--uid " + std::to_string(nobody) + "\n--uid 0\n");
    EXPECT_EQ(probe("request", application(), nobody), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
    EXPECT_EQ(probe(), refusedWith(AudioRecoveryService::cooldownMessage) + "closed\n");
    // The file kept for the ordinary user belongs to root as well, with mode 0600, so that user
    // cannot rewrite it to end the wait.
    for (uid_t user : {nobody, uid_t{0}}) {
        struct stat st{};
        ASSERT_EQ(::stat(checkpoint(user).c_str(), &st), 0) << user;
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    stopDaemon();
}

// Idle connections of one user, as many as it likes, leave room for everyone else.
TEST_F(AudioRecoveryDaemonTest, NoUserCanTakeEveryConnection) {
    startDaemon({"/bin/true"});
    // Started as an object and not through run(), because it has to stay alive in the background:
    // its connections last no longer than its process.
    ChildProcess crowd({application().string(), socket().string(), "crowd"}, logs(), nobody);
    ASSERT_TRUE(eventually([&] { return crowd.outputSoFar() == "holding 100\n" || !crowd.running(); }));
    // If the crowd had already ended, its connections would be gone and the request below would
    // prove nothing.
    ASSERT_TRUE(crowd.running()) << crowd.wait().output;
    // Well within the time the daemon gives a silent caller.
    EXPECT_EQ(probe(), requested + "closed\n");
    stopDaemon();
}

// Installed, systemd binds and listens on the socket and starts the helper on the first connection,
// handing it the socket; the application then runs as an ordinary user, who may not look into a root
// process. systemd-socket-activate does the same without being PID 1.
TEST_F(AudioRecoveryDaemonTest, AnOrdinaryUserReachesTheHelperSystemdStarted) {
    const fs::path activate = "/usr/bin/systemd-socket-activate";
    ASSERT_TRUE(fs::exists(activate)) << "scripts/bootstrap installs it with systemd";
    auto helper = runnableCopy(LUMENO_AUDIO_RECOVERY_BINARY);
    auto arguments = marker("arguments");
    auto restart = script("restart", "echo \"$@\" >> " + arguments.string());
    // Here the folder is made by the test, because the activation tool binds the socket before the
    // helper runs.
    fs::create_directories(socket().parent_path());
    ::chmod(socket().parent_path().c_str(), 0755);
    // No --socket: the helper must take the one it is handed.
    daemon = std::make_unique<ChildProcess>(
        std::vector<std::string>{activate.string(), "--listen=" + socket().string(), helper.string(), "--application",
                                 application().string(), "--state-directory", state().string(), "--",
                                 restart.string(), "--uid", "{uid}"},
        logs());
    // The first successful connection makes the tool start the helper. Later connections wait in
    // the socket's queue until the helper accepts them, so the test need not know when it is
    // ready.
    ASSERT_TRUE(eventually([&] { return canConnect(socket()) || !daemon->running(); }));
    ASSERT_TRUE(daemon->running()) << daemon->wait().errorOutput;
    ::chmod(socket().c_str(), 0666);  // the socket unit's SocketMode

    // Connecting to a Unix socket takes write permission on it, which is why the mode was opened
    // first. The "client" mode prints the reply alone, without a "closed" line.
    EXPECT_EQ(probe("client", application(), nobody),
              std::string("reply 1 ") + AudioRecoveryService::requestedMessage + "\n");
    EXPECT_EQ(readFile(arguments), "--uid " + std::to_string(nobody) + "\n");
    EXPECT_EQ(probe("client", application(), nobody), refusedWith(AudioRecoveryService::cooldownMessage));
    // Without its accept option the tool replaces itself with the helper, so the pid stays the
    // same and SIGTERM reaches the helper.
    stopDaemon();
}

TEST_F(AudioRecoveryDaemonTest, RefusesToStartUnlessRoot) {
    auto helper = runnableCopy(LUMENO_AUDIO_RECOVERY_BINARY);
    auto outcome = ChildProcess::run({helper.string(), "--socket", socket().string()}, logs(), nobody);
    EXPECT_EQ(outcome.status, 77);
    EXPECT_EQ(outcome.errorOutput, "Audio recovery must be launched by the system as an approved daemon.\n");
    EXPECT_FALSE(fs::exists(socket()));
}

// The registration mode is what polkit lets a user run as root, so it must do nothing for anyone
// else and accept no input beyond its one word.
TEST_F(AudioRecoveryDaemonTest, RegistrationRefusesOrdinaryUsersAndExtraArguments) {
    auto helper = runnableCopy(LUMENO_AUDIO_RECOVERY_BINARY);
    for (const std::string mode : {"register", "unregister"}) {
        SCOPED_TRACE(mode);
        auto outcome = ChildProcess::run({helper.string(), mode}, logs(), nobody);
        EXPECT_EQ(outcome.status, AudioRecoveryDaemon::notRootStatus);
        EXPECT_EQ(outcome.errorOutput,
                  "Switching audio recovery on or off needs an administrator: run this as root.\n");
    }
    // These also run as the ordinary user, yet expect the usage text and status 2, not the refusal
    // above: the arguments are judged before the user is.
    const std::vector<std::string> rejected[] = {
        {"register", "other.socket"}, {"unregister", "--now"}, {"register", ""}, {"register", "register"}};
    for (const auto& arguments : rejected) {
        SCOPED_TRACE(arguments.back());
        std::vector<std::string> command{helper.string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto outcome = ChildProcess::run(command, logs(), nobody);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.errorOutput, "usage: LumenoAudioRecovery register|unregister\n");
    }
}

TEST(AudioRecoveryRegistration, RunsOnlyTheFixedSystemctlCommands) {
    using lumeno::AudioRecoveryIdentity;
    // registrationCommand() only returns the command line, so the table can be checked without
    // root and without touching systemd. An empty result means the input was rejected. The words
    // must match exactly, so "Register" fails. Switching off names the service as well as the
    // socket, because "--now" stops just the units it is given and a running helper would
    // otherwise carry on.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"register"}, {"/usr/bin/systemctl", "enable", "--now", AudioRecoveryIdentity::socketUnit()}},
        {{"unregister"},
         {"/usr/bin/systemctl", "disable", "--now", AudioRecoveryIdentity::socketUnit(),
          AudioRecoveryIdentity::serviceUnit()}},
        {{}, {}},
        {{"register", "other.socket"}, {}},
        {{"unregister", "other.service"}, {}},
        {{"Register"}, {}},
        {{"enable"}, {}},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
        EXPECT_EQ(AudioRecoveryDaemon::registrationCommand(arguments), expected);
    }
}

TEST(AudioRecoveryDaemonOptions, ParsesTheCommandLine) {
    auto defaults = AudioRecoveryDaemon::parse({});
    ASSERT_TRUE(defaults);
    // No socket path stands for a socket handed over by systemd, as in the activation test above.
    EXPECT_FALSE(defaults->socket);
    EXPECT_EQ(defaults->stateDirectory.parent_path(), "/var/lib");
    EXPECT_FALSE(defaults->command.empty());

    auto given = AudioRecoveryDaemon::parse({"--socket", "/tmp/s", "--application", "/opt/app", "--state-directory",
                                             "/tmp/state", "--", "/bin/echo", "--socket", "{uid}"});
    ASSERT_TRUE(given);
    EXPECT_EQ(given->socket, fs::path("/tmp/s"));
    EXPECT_EQ(given->application, "/opt/app");
    EXPECT_EQ(given->stateDirectory, "/tmp/state");
    // The second "--socket" comes after "--" and so belongs to the command, while the one before
    // it set the daemon's own path. "{uid}" is still unreplaced, since no caller is known at this
    // point.
    EXPECT_EQ(given->command, (std::vector<std::string>{"/bin/echo", "--socket", "{uid}"}));

    // Among the rejected lines are an option without its value, an unknown option, a "--" with no
    // command after it, a command that is not an absolute path, and a stray word.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"--socket"}, {"--socket", ""}, {"--bogus"}, {"--"}, {"--", "relative/command"}, {"socket"}}) {
        EXPECT_FALSE(AudioRecoveryDaemon::parse(bad)) << bad.front();
    }
}

// The application's real connection against the real daemon: this test program plays the installed
// application, and each side checks the other.
class AudioRecoveryConnectionTest : public AudioRecoveryDaemonTest {
protected:
    void SetUp() override {
        AudioRecoveryDaemonTest::SetUp();
        // This must follow the base SetUp, which copies the probe to application(): with the path
        // already set, the copy would aim at the running test program.
        trustedApplication = fs::read_symlink("/proc/self/exe");
        if (!lumeno::AudioRecoveryPeer::checkInstalledBinary(trustedApplication)) {
            // A skip in SetUp also keeps the test body from running, so no test here goes on with
            // an empty `helper`.
            GTEST_SKIP() << "the test program is not root-owned and closed to others, so it cannot play the application";
        }
        helper = dir.path() / "app" / "LumenoAudioRecovery";
        fs::copy_file(LUMENO_AUDIO_RECOVERY_BINARY, helper);
        ::chmod(helper.c_str(), 0755);
    }

    // Like startDaemon(), but it runs the copied helper and takes a command without arguments. A
    // helper that exits early also ends the wait, and then shows up as a failed exchange.
    void startHelper(const std::string& command = "/bin/true") {
        auto arguments = std::vector<std::string>{helper.string(), "--socket", socket().string(), "--application",
                                                  application().string(), "--state-directory", state().string(),
                                                  "--", command};
        daemon = std::make_unique<ChildProcess>(arguments, logs());
        ASSERT_TRUE(eventually([&] { return canConnect(socket()) || !daemon->running(); }));
    }

    // The first event of one request, as text.
    std::string exchange() { return exchange(socket()); }
    // The callback words a reply from the helper as "ok: " or "refused: ". A request that got no
    // reply comes back from firstEvent() with "failed: " and the reason, so the tests can tell a
    // helper that said no from one that was not trusted or not reached.
    std::string exchange(const fs::path& at) {
        return firstEvent(at, [](bool ok, const std::string& message) {
            return std::string(ok ? "ok: " : "refused: ") + message;
        });
    }

    fs::path helper;
};

TEST_F(AudioRecoveryConnectionTest, TheApplicationAndTheHelperAcceptEachOther) {
    startHelper();
    EXPECT_EQ(exchange(), std::string("ok: ") + AudioRecoveryService::requestedMessage);
    EXPECT_EQ(exchange(), std::string("refused: ") + AudioRecoveryService::cooldownMessage);
    stopDaemon();
}

// Only root can have made the socket: its folder and every folder above belong to root and no one
// else may write to them (a sticky folder above, like /tmp, keeps others from replacing root's
// entries), and the one listening runs as root.
TEST_F(AudioRecoveryConnectionTest, TheApplicationTalksOnlyToARootHelperBehindARootOnlyFolder) {
    startHelper();
    // The messages name folders by their resolved paths, so the expected texts have to be built
    // from those, in case the temporary folder lies behind a link.
    const auto run = fs::canonical(socket().parent_path());
    const auto top = fs::canonical(dir.path());
    auto restore = [&] {
        for (const auto& folder : {run, top}) {
            ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
            ::chmod(folder.c_str(), 0755);
        }
    };
    // Each case breaks one rule on one folder. The second shows that the sticky bit, accepted on a
    // folder further up, does not excuse the socket's own folder. The two ownership cases keep
    // mode 0755, so the owner is the sole reason to refuse.
    const std::tuple<const char*, std::function<void()>, std::string> tampered[] = {
        {"socket folder writable by its group", [&] { ::chmod(run.c_str(), 0775); },
         "The folder " + run.string() + " is writable by users other than root."},
        {"socket folder writable by all, even sticky", [&] { ::chmod(run.c_str(), 01777); },
         "The folder " + run.string() + " is writable by users other than root."},
        {"socket folder of another user", [&] { ASSERT_EQ(::chown(run.c_str(), nobody, nobody), 0); },
         "The folder " + run.string() + " is not owned by root."},
        {"a folder above writable by all", [&] { ::chmod(top.c_str(), 0757); },
         "The folder " + top.string() + " is writable by users other than root."},
        {"a folder above of another user", [&] { ASSERT_EQ(::chown(top.c_str(), nobody, nobody), 0); },
         "The folder " + top.string() + " is not owned by root."},
    };
    for (const auto& [name, tamper, why] : tampered) {
        SCOPED_TRACE(name);
        tamper();
        EXPECT_EQ(exchange(), "failed: " + why);
        // Without this the next case would start with two faults, and the message might name the
        // earlier one.
        restore();
    }
    // A link is judged by where it leads.
    const auto other = top / "other";
    fs::create_directory(other);
    ASSERT_EQ(::chown(other.c_str(), nobody, nobody), 0);
    fs::create_directory_symlink(other, top / "link");
    // There is no socket in "other", yet the complaint is about its owner: the folders are checked
    // before any attempt to connect.
    EXPECT_EQ(exchange(top / "link" / "socket"), "failed: The folder " + other.string() + " is not owned by root.");
    EXPECT_FALSE(fs::exists(checkpoint())) << "no request may reach an untrusted helper";

    // A socket in a root-only folder that someone other than root listens on.
    const auto fake = top / "fake";
    fs::create_directory(fake);
    ::chmod(fake.c_str(), 0755);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (fake / "socket").c_str(), sizeof address.sun_path - 1);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The test binds as root, so the folder and the socket file pass the checks and the user who
    // listens is the only thing left to object to.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel records who calls listen(): a child that has become another user.
    pid_t child = ::fork();
    if (child == 0) {
        // The raw system call changes just the calling thread, the only one a forked child has;
        // the C library's wrapper would also try to bring other threads along. `_exit` leaves
        // without running the exit handlers or flushing the output buffers copied from the test
        // program.
        if (::syscall(SYS_setresuid, nobody, nobody, nobody) != 0) ::_exit(1);
        ::_exit(::listen(listener, 4) == 0 ? 0 : 2);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit code 1 means the user could not be changed, 2 that listen() failed. The printed value
    // is the raw wait status, where these appear as 256 and 512.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // No one calls accept() here. The kernel completes the connection from the listen queue, and
    // that is enough for the client to ask who listens.
    EXPECT_EQ(exchange(fake / "socket"), "failed: The audio recovery helper does not run as root.");
    ::close(listener);

    // The real one is still accepted.
    EXPECT_EQ(exchange(), std::string("ok: ") + AudioRecoveryService::requestedMessage);
    stopDaemon();

    // No helper at all.
    auto answer = exchange();
    // `rfind` with position 0 tests for a prefix. The rest of the message is left open, since the
    // system's reason depends on whether a socket file remains after the stop.
    EXPECT_EQ(answer.rfind("failed: Cannot connect to " + socket().string(), 0), 0u) << answer;
    answer = exchange(top / "missing" / "socket");
    EXPECT_EQ(answer, "failed: Cannot connect to " + (top / "missing" / "socket").string() +
                          ": No such file or directory")
        << answer;
}

// The whole road: silent-microphone failures in the controller, the application's client on the real
// socket, the real helper running a harmless command, and capture resuming.
TEST_F(AudioRecoveryConnectionTest, SilentMicrophoneFailuresRestartThroughTheRealHelperAndCaptureResumes) {
    using lumeno::AudioRecoveryController;
    const auto ran = marker("ran");
    // The script appends a line for each run, so the file's content counts the restarts.
    startHelper(script("restart", "echo ran >> " + ran.string()).string());
    auto registration = std::make_shared<lumeno::testing::FakeServiceManager>();
    lumeno::testing::AudioRecoveryHarness r([&](lumeno::SerialQueueRef main) {
        return lumeno::AudioServiceRecoveryClient::create(
            std::move(main), registration,
            [&] { return lumeno::AudioRecoveryPeer::checkSelfRunsBinary(application()); },
            [&] { return std::make_shared<lumeno::UnixAudioRecoveryConnection>(socket()); });
    });
    auto& h = r.h;
    // The helper answers in real time; the controller's queue runs on simulated time meanwhile.
    const auto answered = [&] {
        // Two clocks are at work: eventually() sleeps in real time while the helper answers, and
        // each check runs whatever that answer has queued on the simulated one. Without
        // runUntilIdle() the client would not get to handle the reply and would stay busy until
        // the wait gave up.
        return eventually([&] {
            h.time->runUntilIdle();
            return !r.client->isRunning();
        });
    };

    h.listen();
    r.failThreeTimes();
    EXPECT_EQ(h.status(), AudioRecoveryController::restartingStatus);
    ASSERT_TRUE(answered());
    EXPECT_EQ(h.status(), AudioRecoveryService::requestedMessage);
    EXPECT_EQ(readFile(ran), "ran\n");
    EXPECT_TRUE(AudioRestartCooldown::parse(readFile(checkpoint())));

    // Capture resumes after a delay, which passes here at once on the simulated clock. The lease
    // is granted after that, and the session counts as listening once its onReady has been
    // delivered.
    h.time->advance(AudioRecoveryController::resumeDelay);
    h.grantLease();
    ASSERT_TRUE(h.app->live());
    auto session = h.sessions->sessions.back();
    h.deliver([&] { session->callbacks.onReady(); });
    EXPECT_EQ(r.stage("audio_service_capture_restored"), 1u);
    EXPECT_EQ(h.status(), "Listening");

    // Without the application's own limit, the helper's limit still holds, and capture goes on.
    h.defaults->removeValue(AudioRecoveryController::restartAttemptKey);
    r.failThreeTimes();
    ASSERT_TRUE(answered());
    EXPECT_EQ(h.status(), AudioRecoveryService::cooldownMessage);
    // Still a single line: the refused request did not run the command again.
    EXPECT_EQ(readFile(ran), "ran\n");
    h.time->advance(AudioRecoveryController::resumeDelay);
    h.grantLease();
    EXPECT_TRUE(h.app->live());
    stopDaemon();
}

TEST(AudioRecoveryPackaging, TheUnitsUseTheSharedNames) {
    const fs::path units = LUMENO_AUDIO_RECOVERY_UNITS;
    auto socketUnit = readFile(units / lumeno::AudioRecoveryIdentity::socketUnit());
    auto serviceUnit = readFile(units / lumeno::AudioRecoveryIdentity::serviceUnit());
    // The line break at the end is part of the search, so a longer path that merely starts with
    // the expected one does not match.
    EXPECT_NE(socketUnit.find("ListenStream=" + lumeno::AudioRecoveryIdentity::socketPath().string() + "\n"),
              std::string::npos)
        << socketUnit;
    EXPECT_NE(socketUnit.find("WantedBy=sockets.target"), std::string::npos);
    EXPECT_NE(serviceUnit.find("ExecStart=" + lumeno::AudioRecoveryIdentity::helperBinary().string() + "\n"),
              std::string::npos)
        << serviceUnit;
    // systemd takes StateDirectory as a name below /var/lib, so just the last part of the path is
    // compared.
    EXPECT_NE(serviceUnit.find("StateDirectory=" + lumeno::AudioRecoveryIdentity::stateDirectory().filename().string()),
              std::string::npos);
    EXPECT_EQ(lumeno::AudioRecoveryIdentity::checkpoint(0).filename(), "last-attempt");
}

// pkexec may run exactly the installed helper under this action, and asks an administrator first.
TEST(AudioRecoveryPackaging, ThePolkitActionNamesTheInstalledHelper) {
    const fs::path policy = LUMENO_AUDIO_RECOVERY_POLICY;
    EXPECT_EQ(policy.filename(), lumeno::AudioRecoveryIdentity::service() + ".policy");
    auto text = readFile(policy);
    // The exec.path line ties the action to one program, which is how pkexec finds the action for
    // what it is asked to run. All three settings demand an administrator's password;
    // "auth_admin_keep" lets an active session reuse the approval for a short while, the other two
    // ask each time.
    const std::string expected[] = {
        "<action id=\"" + lumeno::AudioRecoveryIdentity::service() + ".register\">",
        "<annotate key=\"org.freedesktop.policykit.exec.path\">" +
            lumeno::AudioRecoveryIdentity::helperBinary().string() + "</annotate>",
        "<allow_any>auth_admin</allow_any>",
        "<allow_inactive>auth_admin</allow_inactive>",
        "<allow_active>auth_admin_keep</allow_active>",
    };
    for (const auto& line : expected) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // The policy must name the helper, with its two fixed commands, and not systemctl, which could
    // act on any unit.
    EXPECT_EQ(text.find("/usr/bin/systemctl"), std::string::npos) << text;
}
