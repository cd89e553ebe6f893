// The daemon's request handling on simulated time, with a fake command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "AudioRecoveryService.h"
#include "AudioRestartCooldown.h"
#include "ChildProcess.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

namespace fs = std::filesystem;
using namespace lumeno;
using lumeno::testing::readFile;
using lumeno::testing::SimulatedTime;
using lumeno::testing::TemporaryDirectory;
using lumeno::testing::writeFile;

namespace {

// Only counts kills. It does not call the exit notice, so a test decides itself when the end of a
// killed command arrives, if at all.
struct FakeCommand final : LaunchedCommand {
    int kills = 0;
    void kill() override { ++kills; }
};

struct FakeLauncher final : CommandLauncher {
    std::vector<std::vector<std::string>> launched;
    // The exit notice of the last command, and of every command in launch order.
    std::function<void(int)> exited;
    std::vector<std::function<void(int)>> exits;
    // Null until the first launch, then replaced by each later one, so `kills` read through it
    // belongs to the latest command alone.
    std::shared_ptr<FakeCommand> command;
    std::optional<Error> failure;

    Result<std::shared_ptr<LaunchedCommand>> launch(const std::vector<std::string>& arguments,
                                                    std::function<void(int)> onExit) override {
        // A failed launch returns before anything is recorded: `launched` does not grow and no
        // exit notice is kept.
        if (failure) return *failure;
        launched.push_back(arguments);
        // The copy has to come before the move below, which leaves `onExit` without a usable
        // value.
        exited = onExit;
        exits.push_back(std::move(onExit));
        command = std::make_shared<FakeCommand>();
        return std::shared_ptr<LaunchedCommand>(command);
    }
};

// Keeps each reply rather than the latest, so a second reply to one request shows up in the count.
// The callback holds a pointer to this object, which therefore has to outlive any reply still to
// come.
struct Replies {
    std::vector<std::pair<bool, std::string>> received;
    AudioRecoveryService::Reply collect() {
        return [this](bool ok, const std::string& message) { received.emplace_back(ok, message); };
    }
};

class AudioRecoveryServiceTest : public ::testing::Test {
protected:
    fs::path state() const { return dir.path() / "state"; }
    fs::path checkpoint(uid_t uid = 1000) const { return state() / std::to_string(uid) / "last-attempt"; }

    // Services made in one test share the state folder, the clock and the launcher. A new service
    // therefore meets the attempt files an earlier one left, unless the test removes them.
    std::shared_ptr<AudioRecoveryService> makeService(std::vector<std::string> command = {"/bin/restart", "{uid}"}) {
        return AudioRecoveryService::create(time->makeQueue(AudioRecoveryService::queueLabel), *time, launcher,
                                            {state(), std::move(command), 5});
    }

    // Suits requests that are answered without a command ending, such as refusals and failed
    // launches. A request that starts a command has no reply yet when the queue goes idle, so the
    // count check would fail, and `replies` ends with this method.
    std::pair<bool, std::string> request(AudioRecoveryService& service, uid_t uid = 1000) {
        Replies replies;
        service.restartAudio(uid, replies.collect());
        time->runUntilIdle();
        EXPECT_EQ(replies.received.size(), 1u);
        return replies.received.empty() ? std::pair<bool, std::string>{} : replies.received.front();
    }

    TemporaryDirectory dir;
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create(1000, 1'800'000'000.0);
    std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
};

}  // namespace

TEST_F(AudioRecoveryServiceTest, RepliesOnceWithTheCommandsOutcome) {
    const std::pair<int, std::pair<bool, std::string>> cases[] = {
        {0, {true, "Audio-service restart requested; waiting for microphone callbacks."}},
        {1, {false, "Audio-service restart failed (exit 1)."}},
        {9, {false, "Audio-service restart failed (exit 9)."}},
    };
    for (const auto& [status, expected] : cases) {
        SCOPED_TRACE(status);
        // The previous case left an attempt file for this user, and with the clock only seconds
        // further on, the cooldown would refuse this one.
        fs::remove(checkpoint());
        auto service = makeService();
        Replies replies;
        service->restartAudio(1000, replies.collect());
        time->runUntilIdle();
        ASSERT_EQ(launcher->launched.size(), 1u);
        EXPECT_EQ(launcher->launched.front(), (std::vector<std::string>{"/bin/restart", "1000"}));
        EXPECT_TRUE(replies.received.empty());

        // Just inside the five-second limit, so the exit is what settles the request and not the
        // timeout.
        time->advance(4.9);
        launcher->exited(status);  // from the waiting thread: it hops onto the queue
        EXPECT_TRUE(replies.received.empty());
        time->runUntilIdle();
        time->advance(10);  // the limit passes without a second reply or a kill
        ASSERT_EQ(replies.received.size(), 1u);
        EXPECT_EQ(replies.received.front(), expected);
        EXPECT_EQ(launcher->command->kills, 0);
        // The launcher is shared by the cases, and each expects exactly one launch.
        launcher->launched.clear();
    }
}

TEST_F(AudioRecoveryServiceTest, KillsACommandStillRunningAfterFiveSecondsAndRepliesOnce) {
    auto service = makeService();
    Replies replies;
    service->restartAudio(1000, replies.collect());
    // The two advances add up to exactly 5 seconds: nothing may happen at 4.999, and the kill and
    // the reply are both due at 5.
    time->advance(4.999);
    EXPECT_TRUE(replies.received.empty());
    time->advance(0.001);
    EXPECT_EQ(launcher->command->kills, 1);
    ASSERT_EQ(replies.received.size(), 1u);
    EXPECT_EQ(replies.received.front(),
              std::make_pair(false, std::string("Audio-service restart command timed out after 5 seconds.")));
    // The killed command's end arrives later and changes nothing.
    launcher->exited(9);
    time->advance(1);
    EXPECT_EQ(replies.received.size(), 1u);

    // The next request is judged again: running is over, the cooldown holds.
    EXPECT_EQ(request(*service).second, AudioRecoveryService::cooldownMessage);
    // The clock stood 6 seconds after the attempt, so this makes it 1806, past the 1800 seconds
    // after which a new attempt is accepted.
    time->advance(1800);
    Replies later;
    // This command is never ended, so the launch count is the evidence that the request was
    // accepted, not a reply.
    service->restartAudio(1000, later.collect());
    time->runUntilIdle();
    EXPECT_EQ(launcher->launched.size(), 2u);
}

TEST_F(AudioRecoveryServiceTest, OneRestartAtATime) {
    auto service = makeService();
    Replies first;
    service->restartAudio(1000, first.collect());
    time->advance(1);
    // One second after the first attempt the cooldown would refuse too. Getting the
    // already-running message shows that a running command is checked for first.
    EXPECT_EQ(request(*service), std::make_pair(false, std::string(AudioRecoveryService::alreadyRunningMessage)));
    EXPECT_EQ(launcher->launched.size(), 1u);
    EXPECT_TRUE(first.received.empty());
    launcher->exited(0);
    time->runUntilIdle();
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_TRUE(first.received.front().first);
}

// The command restarts only the requester's audio server, so one user's attempt neither waits for
// nor uses up another's.
TEST_F(AudioRecoveryServiceTest, EachUserHasItsOwnAttemptsAndCooldown) {
    auto service = makeService();
    const double start = time->now();
    Replies first;
    Replies second;
    service->restartAudio(1000, first.collect());
    // The gap gives the users different attempt times, `start` and `start + 1`, so the file checks
    // below can tell one user's record from the other's.
    time->advance(1);
    service->restartAudio(1001, second.collect());
    time->runUntilIdle();
    ASSERT_EQ(launcher->launched.size(), 2u);
    EXPECT_EQ(launcher->launched[1], (std::vector<std::string>{"/bin/restart", "1001"}));
    EXPECT_EQ(request(*service, 1001).second, AudioRecoveryService::alreadyRunningMessage);
    // The exits come in the reverse of launch order: index 1 is user 1001's command. Its end must
    // answer 1001 and leave 1000 waiting.
    launcher->exits[1](0);
    time->runUntilIdle();
    ASSERT_EQ(second.received.size(), 1u);
    EXPECT_EQ(second.received.front().second, AudioRecoveryService::requestedMessage);
    EXPECT_TRUE(first.received.empty()) << "the other user's command still runs";
    launcher->exits[0](0);
    time->runUntilIdle();
    ASSERT_EQ(first.received.size(), 1u);
    EXPECT_TRUE(first.received.front().first);

    // The requests made here are refused, and the files must still hold the launch times: neither
    // a command's end nor a refusal moves the start of the cooldown.
    for (const auto& [user, attempt] : {std::pair<uid_t, double>{1000, start}, {1001, start + 1}}) {
        EXPECT_EQ(request(*service, user).second, AudioRecoveryService::cooldownMessage) << user;
        EXPECT_EQ(readFile(checkpoint(user)), AudioRestartCooldown::format(attempt)) << user;
    }
    // Another user's broken cooldown file is that user's problem alone.
    fs::create_directories(checkpoint(1002).parent_path());
    writeFile(checkpoint(1002), "nan", 0600);
    EXPECT_EQ(request(*service, 1002).second, AudioRecoveryService::invalidCooldownMessage);
    Replies third;
    service->restartAudio(1003, third.collect());
    time->runUntilIdle();
    // The three launches are for users 1000, 1001 and 1003; the refused request of 1002 adds none.
    EXPECT_EQ(launcher->launched.size(), 3u);
}

TEST_F(AudioRecoveryServiceTest, JudgesTheCooldownFile) {
    const double now = time->now();
    struct Case {
        // No value means that no file exists, which is accepted as a first attempt. An empty
        // string is a file without contents, which is refused.
        std::optional<std::string> contents;
        std::string reply;
    };
    // An attempt exactly 1800 seconds old no longer counts, one 600 seconds old does, and so does
    // one 600 seconds in the future. Contents that are not a plain finite time are refused, not
    // taken as no attempt. The one 3600 seconds old would pass on age, so its refusal comes from
    // the trailing newline alone.
    const Case cases[] = {
        {std::nullopt, AudioRecoveryService::requestedMessage},
        {AudioRestartCooldown::format(now - 1800), AudioRecoveryService::requestedMessage},
        {AudioRestartCooldown::format(now - 600), AudioRecoveryService::cooldownMessage},
        {AudioRestartCooldown::format(now + 600), AudioRecoveryService::cooldownMessage},
        {"", AudioRecoveryService::invalidCooldownMessage},
        {"nan", AudioRecoveryService::invalidCooldownMessage},
        {"inf", AudioRecoveryService::invalidCooldownMessage},
        {AudioRestartCooldown::format(now - 3600) + "\n", AudioRecoveryService::invalidCooldownMessage},
        {std::string(4096, '1'), AudioRecoveryService::invalidCooldownMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents ? "\"" + c.contents->substr(0, 40) + "\"" : "no file");
        // Removes the user's folder along with the file, so the case without a file also makes the
        // service create the folder.
        fs::remove_all(checkpoint().parent_path());
        if (c.contents) {
            fs::create_directories(checkpoint().parent_path());
            writeFile(checkpoint(), *c.contents, 0600);
        }
        auto service = makeService();
        Replies replies;
        service->restartAudio(1000, replies.collect());
        time->runUntilIdle();
        // Only an accepted request launches something, and its reply comes after the command's
        // exit. Refusals have replied by now.
        if (!launcher->launched.empty()) {
            launcher->exited(0);
            launcher->launched.clear();
            time->runUntilIdle();
        }
        ASSERT_EQ(replies.received.size(), 1u);
        EXPECT_EQ(replies.received.front().second, c.reply);
        // Acceptance stores the current time over whatever was there. The other branch can read
        // `c.contents` because the one case without contents expects acceptance.
        if (c.reply == AudioRecoveryService::requestedMessage) {
            EXPECT_EQ(readFile(checkpoint()), AudioRestartCooldown::format(now));
        } else {
            EXPECT_EQ(readFile(checkpoint()), *c.contents) << "a refusal leaves the file alone";
        }
    }
}

TEST_F(AudioRecoveryServiceTest, ReportsWhatStopsTheAttemptFromRunning) {
    // The state folder cannot be made: a file stands in its way.
    writeFile(dir.path() / "state", "in the way");
    auto blocked = request(*makeService());
    EXPECT_FALSE(blocked.first);
    // `rfind` with position 0 matches only at the start, so this checks the prefix and leaves the
    // wording of the system error open.
    EXPECT_EQ(blocked.second.rfind(AudioRecoveryService::couldNotRunPrefix, 0), 0u) << blocked.second;
    EXPECT_TRUE(launcher->launched.empty());
    fs::remove(dir.path() / "state");

    // The command cannot start: the attempt still counts, and nothing stays running.
    launcher->failure = Error::make(Error::posixDomain, 2, "Cannot launch /bin/restart: No such file or directory");
    auto service = makeService();
    EXPECT_EQ(request(*service), std::make_pair(false, std::string("Audio-service restart could not run: Cannot "
                                                                   "launch /bin/restart: No such file or directory")));
    struct stat st{};
    ASSERT_EQ(::stat(checkpoint().c_str(), &st), 0);
    // The mask drops the file type from `st_mode` and keeps the permission, set-id and sticky
    // bits, so an extra bit would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(checkpoint().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // `failure` is still set, so a second launch would give the could-not-run message again. The
    // cooldown message shows that the attempt was stored although the launch failed, and that it
    // is not taken for a running command.
    EXPECT_EQ(request(*service).second, AudioRecoveryService::cooldownMessage);
}

TEST_F(AudioRecoveryServiceTest, NamesTheRequestingUserInTheCommand) {
    // The placeholder is replaced wherever it occurs, also inside a word and more than once:
    // `x{uid}y{uid}` becomes `x1234y1234`. The near miss `{ui}` stays as it is.
    auto service = makeService({"/usr/bin/pkill", "--uid", "{uid}", "x{uid}y{uid}", "{ui}"});
    EXPECT_EQ(service->commandFor(1234),
              (std::vector<std::string>{"/usr/bin/pkill", "--uid", "1234", "x1234y1234", "{ui}"}));
}
