// One instance per user, on real files, locks and Unix sockets: who takes the lock, what a later launch
// is answered, what a crashed instance leaves behind, and who may ask. Waits that run out are driven by a
// simulated clock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "Platform/InstanceServer.h"
#include "Platform/QtTestLoop.h"
#include "Platform/SingleInstance.h"
#include "TemporaryDirectory.h"

namespace lumeno::testing {
namespace {

namespace fs = std::filesystem;

const std::string name = "app.lumeno.Test";

// Time that passes only while the code under test pauses.
struct FakeTime {
    double now = 0;
    int pauses = 0;
    std::function<void()> atPause;

    SingleInstance::Timing timing() {
        SingleInstance::Timing timing;
        timing.uptime = [this] { return now; };
        timing.pause = [this](double seconds) {
            now += seconds;
            ++pauses;
            if (atPause) atPause();
        };
        return timing;
    }
};

fs::perms permissions(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// A socket file with nobody listening, as a killed instance leaves it.
void leaveStaleSocket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    ASSERT_TRUE(fs::exists(path));
}

// Holds the lock as an instance does, without a socket (one that is starting, or stuck).
int holdLock(const fs::path& folder) {
    const int fd = ::open((folder / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
}

int connectTo(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SingleInstance, FolderIsThePrivateRuntimeFolderOrOneMadeInTheHomeFolder) {
    TemporaryDirectory temporary;
    const auto runtime = temporary.path() / "run";
    const auto shared = temporary.path() / "shared";
    const auto home = temporary.path() / "home";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto fallback = home / ".cache" / name;
    const auto runtimeText = runtime.string();
    const auto sharedText = shared.string();
    const auto missingText = (temporary.path() / "missing").string();

    struct Case {
        const char* what;
        const char* runtime;
        fs::path expected;
    };
    const Case cases[] = {
        {"private runtime folder", runtimeText.c_str(), runtime},
        {"no runtime folder", nullptr, fallback},
        {"empty", "", fallback},
        {"relative", "run", fallback},
        {"missing", missingText.c_str(), fallback},
        {"others may enter", sharedText.c_str(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = SingleInstance::folder(c.runtime, home, name, ::getuid());
        ASSERT_TRUE(chosen.ok()) << chosen.error().localizedDescription();
        EXPECT_EQ(*chosen, c.expected);
        EXPECT_EQ(permissions(*chosen), fs::perms::owner_all);
    }

    // A folder of its own that others could enter is closed first; one of someone else's is refused.
    fs::permissions(fallback, fs::perms::owner_all | fs::perms::others_exec);
    ASSERT_TRUE(SingleInstance::folder(nullptr, home, name, ::getuid()).ok());
    EXPECT_EQ(permissions(fallback), fs::perms::owner_all);
    const auto foreign = SingleInstance::folder(nullptr, home, name, ::getuid() + 1);
    ASSERT_FALSE(foreign.ok());
    EXPECT_NE(foreign.error().localizedDescription().find("not a private folder"), std::string::npos);
    EXPECT_FALSE(SingleInstance::folder(nullptr, fs::path(), name, ::getuid()).ok());
}

TEST(SingleInstance, SecondLaunchAsksTheRunningOneToShowItselfAndStarts) {
    TemporaryDirectory folder;
    FakeTime time;
    auto first = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(first.ok()) << first.error().localizedDescription();
    ASSERT_TRUE(first->lock);
    const auto socket = first->lock->socket();
    EXPECT_EQ(socket, folder.path() / (name + ".socket"));
    EXPECT_EQ(permissions(folder.path() / (name + ".lock")), fs::perms::owner_read | fs::perms::owner_write);

    int shown = 0;
    InstanceServer server(std::move(first->lock), [&shown] { ++shown; });
    ASSERT_TRUE(server.listening());
    for (int launch = 1; launch <= 2; ++launch) {
        // Blocks until answered, so off the thread whose event loop answers.
        auto second = std::async(std::launch::async, [&]() -> std::string {
            FakeTime own;
            const auto answered = SingleInstance::claim(folder.path(), name, false, own.timing());
            if (!answered.ok()) return answered.error().localizedDescription();
            return answered->lock ? "took the lock" : "shown";
        });
        ASSERT_TRUE(runQtUntil([&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               60000));
        EXPECT_EQ(second.get(), "shown");
        EXPECT_EQ(shown, launch);
    }

    // Closed, it lets go: the socket file is gone and the next launch is the running instance.
    server.close();
    EXPECT_FALSE(fs::exists(socket));
    auto next = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(next.ok()) << next.error().localizedDescription();
    EXPECT_TRUE(next->lock);
    EXPECT_EQ(time.pauses, 0);
}

TEST(SingleInstance, WhatAKilledInstanceLeavesDoesNotBlockTheNextLaunch) {
    TemporaryDirectory folder;
    const auto socket = folder.path() / (name + ".socket");
    leaveStaleSocket(socket);
    // The lock file stays too; the kernel dropped the lock itself.
    ::close(::open((folder.path() / (name + ".lock")).c_str(), O_RDWR | O_CREAT, 0600));

    FakeTime time;
    auto claimed = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(claimed.ok()) << claimed.error().localizedDescription();
    ASSERT_TRUE(claimed->lock);
    EXPECT_EQ(time.pauses, 0);
    // The new socket listens.
    const int listener = claimed->lock->takeListener();
    const int client = connectTo(socket);
    EXPECT_GE(client, 0);
    ::close(client);
    ::close(listener);
}

TEST(SingleInstance, RunningInstanceThatDoesNotAnswerIsReportedNotJoined) {
    TemporaryDirectory folder;
    // Holds the lock and hangs up without an answer.
    FakeTime time;
    auto holder = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(holder.ok() && holder->lock);
    const int listener = holder->lock->takeListener();
    std::thread hangUp([listener] { ::close(::accept(listener, nullptr, nullptr)); });
    auto refused = SingleInstance::claim(folder.path(), name, false, time.timing());
    hangUp.join();
    ::close(listener);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), SingleInstance::errorDomain);
    EXPECT_EQ(refused.error().localizedDescription(), "Lumeno is already running but did not answer; nothing was started.");

    // Holds the lock but never listens: given up on after the answer limit, on the simulated clock.
    TemporaryDirectory other;
    const int lock = holdLock(other.path());
    FakeTime stuck;
    auto timing = stuck.timing();
    timing.answerLimit = 15;
    auto gaveUp = SingleInstance::claim(other.path(), name, false, timing);
    ASSERT_FALSE(gaveUp.ok());
    EXPECT_EQ(gaveUp.error().domain(), SingleInstance::errorDomain);
    EXPECT_GE(stuck.now, 15);
    EXPECT_LT(stuck.now, 15.2);
    ::close(lock);
}

TEST(SingleInstance, RelaunchWaitsForTheOldInstanceToLetGoWithinTheLimit) {
    TemporaryDirectory folder;
    const auto socket = folder.path() / (name + ".socket");

    // The old instance answers at its socket but is letting go: the relaunch never asks it anything,
    // and takes over once the lock is free, at 3 s on the simulated clock.
    FakeTime time;
    auto old = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(old.ok() && old->lock);
    int shown = 0;
    auto server = std::make_unique<InstanceServer>(std::move(old->lock), [&shown] { ++shown; });
    time.atPause = [&] {
        if (time.now >= 3 && server) server.reset();
    };
    auto relaunched = SingleInstance::claim(folder.path(), name, true, time.timing());
    ASSERT_TRUE(relaunched.ok()) << relaunched.error().localizedDescription();
    EXPECT_TRUE(relaunched->lock);
    EXPECT_GE(time.now, 3);
    EXPECT_LT(time.now, 3.2);
    EXPECT_EQ(shown, 0);
    // It listens where the old one did.
    const int client = connectTo(socket);
    EXPECT_GE(client, 0);
    ::close(client);
    relaunched->lock->release();

    // An old instance that holds on past the limit: the relaunch says so and does not start.
    const int lock = holdLock(folder.path());
    FakeTime late;
    auto timing = late.timing();
    timing.handOverLimit = 20;
    auto refused = SingleInstance::claim(folder.path(), name, true, timing);
    ::close(lock);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), SingleInstance::errorDomain);
    EXPECT_EQ(refused.error().localizedDescription(),
              "The running Lumeno did not let go within 20 s; the updated Lumeno did not start.");
    EXPECT_GE(late.now, 20);
    EXPECT_LT(late.now, 20.2);
}

// Only the same user may make the running instance do anything, even where the socket is reachable.
TEST(SingleInstance, AnotherUsersRequestIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    TemporaryDirectory folder;
    fs::permissions(folder.path(), fs::perms::owner_all | fs::perms::others_exec);
    FakeTime time;
    auto claimed = SingleInstance::claim(folder.path(), name, false, time.timing());
    ASSERT_TRUE(claimed.ok() && claimed->lock);
    const auto socket = claimed->lock->socket();
    fs::permissions(socket, fs::perms::all);
    int shown = 0;
    InstanceServer server(std::move(claimed->lock), [&shown] { ++shown; });

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit status: 0 hung up unanswered, 1 answered, 2 could not connect.
        const gid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0) {
            ::_exit(3);
        }
        const int fd = connectTo(socket);
        if (fd < 0) ::_exit(2);
        char answer[16];
        ::_exit(::read(fd, answer, sizeof answer) > 0 ? 1 : 0);
    }
    int status = -1;
    pid_t reaped = 0;
    ASSERT_TRUE(runQtUntil([&] { return reaped != 0 || (reaped = ::waitpid(child, &status, WNOHANG)) != 0; }, 60000));
    ASSERT_EQ(reaped, child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace lumeno::testing
