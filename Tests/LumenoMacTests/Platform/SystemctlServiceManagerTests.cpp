#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include "AudioRecoveryIdentity.h"
#include "Platform/PrivateSystemBus.h"
#include "Platform/QtTestLoop.h"
#include "Platform/SystemctlServiceManager.h"
#include "TemporaryDirectory.h"

using namespace lumeno;
using Registration = ServiceManager::Registration;
using Output = SystemctlServiceManager::CommandOutput;

namespace {

struct Runner {
    std::vector<std::vector<std::string>> calls;
    Result<Output> answer = Output{};
    // The returned function holds a pointer to this object, so the Runner has to stay alive, and
    // in the same place, for as long as a manager built from it is in use.
    SystemctlServiceManager::CommandRunner function() {
        return [this](const std::vector<std::string>& arguments) -> Result<Output> {
            calls.push_back(arguments);
            return answer;
        };
    }
};

// The unit names are fixed here because the tests expect them word for word in the commands. Left
// at its default, unitFileState is an empty function, and status() then goes to the runner.
SystemctlServiceManager manager(Runner& runner, bool administrator, bool pkexec = true,
                                std::function<std::optional<std::string>(const std::string&)> unitFileState = {}) {
    SystemctlServiceManager::Environment environment;
    environment.administrator = administrator;
    environment.pkexecAvailable = pkexec;
    environment.run = runner.function();
    environment.unitFileState = std::move(unitFileState);
    return SystemctlServiceManager("helper.socket", "helper.service", environment);
}

// Stands in for systemd on a private bus: owns its name and answers GetUnitFileState as systemd does,
// with the state of a unit file it has and FileNotFound for one it has not.
class StandInSystemd final : public QDBusVirtualObject {
public:
    StandInSystemd(QDBusConnection bus, std::map<std::string, std::string> states)
        : bus_(std::move(bus)), states_(std::move(states)) {
        // The object is registered before the name is claimed, so a client that finds the name
        // owned also finds an object there to answer it.
        bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), this);
        bus_.registerService(QStringLiteral("org.freedesktop.systemd1"));
    }
    // Gives up the name first, then the object, in the reverse order of the constructor. The
    // connection itself stays open: bus_ is only a handle to it, and the test closes it by name.
    ~StandInSystemd() override {
        bus_.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
        bus_.unregisterObject(QStringLiteral("/org/freedesktop/systemd1"));
    }
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false makes Qt send the caller an error reply. A client that used another
        // interface, method or number of arguments would therefore get no state, and the test
        // would notice.
        if (message.interface() != QStringLiteral("org.freedesktop.systemd1.Manager") ||
            message.member() != QStringLiteral("GetUnitFileState") || message.arguments().size() != 1) {
            return false;
        }
        const auto unit = message.arguments().front().toString().toStdString();
        auto found = states_.find(unit);
        connection.send(found == states_.end()
                            ? message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.FileNotFound"),
                                                       QStringLiteral("No such file or directory"))
                            : message.createReply(QString::fromStdString(found->second)));
        // True tells Qt that the message has been dealt with; the reply was already sent by hand
        // above.
        return true;
    }

private:
    QDBusConnection bus_;
    std::map<std::string, std::string> states_;
};

// Runs `question` on a thread of its own, as the application's setup queue does, while this thread
// serves the bus.
template <typename Question>
auto askedElsewhere(Question question) {
    // Written by the asking thread and read only after join(), so it needs no lock. The optional
    // also lets the answer type do without a default constructor.
    std::optional<decltype(question())> answer;
    std::atomic<bool> done = false;
    std::thread asker([&] {
        answer = question();
        done = true;
    });
    lumeno::testing::runQtUntil([&] { return done.load(); }, 20000);
    // Joined even if the wait above ran out, because the thread works on local variables of this
    // function by reference.
    asker.join();
    return *answer;
}

}  // namespace

TEST(SystemctlServiceManager, ReadsTheRegistrationFromTheSocketUnit) {
    // The exit status alone does not settle the result: status 1 appears with requiresApproval,
    // notFound and notRegistered. The printed word decides. When standard output is empty, the
    // error text is looked at, so the message about a missing unit file gives notFound while the
    // one about a system without systemd gives notRegistered.
    const std::pair<Output, Registration> cases[] = {
        {{0, "enabled\n", ""}, Registration::enabled},
        {{0, "enabled-runtime\n", ""}, Registration::enabled},
        {{1, "disabled\n", ""}, Registration::requiresApproval},
        {{1, "not-found\n", ""}, Registration::notFound},
        {{1, "", "Failed to get unit file state for helper.socket: No such file or directory\n"},
         Registration::notFound},
        {{1, "masked\n", ""}, Registration::notRegistered},
        {{0, "static\n", ""}, Registration::notRegistered},
        {{1, "", "System has not been booted with systemd\n"}, Registration::notRegistered},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output.standardOutput + output.standardError);
        Runner runner;
        runner.answer = output;
        EXPECT_EQ(manager(runner, false).status(), expected);
        // Comparing the whole list shows that status() asks once, about the socket and not the
        // service, and without pkexec even when not an administrator.
        EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{
                                    {"/usr/bin/systemctl", "is-enabled", "helper.socket"}}));
    }
    // Here there is an Error instead of an Output, because the command could not be run at all.
    // That is not taken for a missing unit: the result is notRegistered, not notFound.
    Runner broken;
    broken.answer = Error::make("NSPOSIXErrorDomain", 2, "no systemctl");
    EXPECT_EQ(manager(broken, false).status(), Registration::notRegistered);
}

// systemd's own answer on the bus is read in systemctl's words and saves starting systemctl; where no
// systemd answers, systemctl is asked as before.
TEST(SystemctlServiceManager, SystemdsAnswerOnTheBusComesFirst) {
    // These words come without the newline that systemctl prints, and both forms have to lead to
    // the same registration.
    const std::pair<std::string, Registration> cases[] = {
        {"enabled", Registration::enabled},          {"enabled-runtime", Registration::enabled},
        {"disabled", Registration::requiresApproval}, {"not-found", Registration::notFound},
        {"masked", Registration::notRegistered},     {"static", Registration::notRegistered},
    };
    for (const auto& [state, expected] : cases) {
        SCOPED_TRACE(state);
        Runner runner;
        std::vector<std::string> asked;
        // The copy state = state is needed because C++17 lambdas cannot capture a structured
        // binding directly.
        EXPECT_EQ(manager(runner, false, true,
                          [&, state = state](const std::string& unit) -> std::optional<std::string> {
                              asked.push_back(unit);
                              return state;
                          })
                      .status(),
                  expected);
        EXPECT_EQ(asked, std::vector<std::string>{"helper.socket"});
        EXPECT_TRUE(runner.calls.empty());
    }
    // A nullopt means that nobody answered, unlike the word "not-found" above, which is an answer
    // and keeps systemctl from being asked. Here the runner gets its one call, and its "disabled"
    // becomes requiresApproval.
    Runner runner;
    runner.answer = Output{1, "disabled\n", ""};
    EXPECT_EQ(manager(runner, false, true, [](const std::string&) { return std::nullopt; }).status(),
              Registration::requiresApproval);
    EXPECT_EQ(runner.calls.size(), 1u);
}

// Over a real bus: systemd's name unowned (a system without systemd), then owned; and no bus at all.
TEST(SystemctlServiceManager, AsksSystemdOverTheSystemBus) {
    // Qt needs its application object before events can be delivered, so it comes before the
    // connections.
    lumeno::testing::qtApplication();
    lumeno::testing::TemporaryDirectory folder;
    lumeno::testing::PrivateSystemBus bus(folder.path());
    ASSERT_FALSE(bus.address().isEmpty());
    // Two named connections make systemd and the client separate parties, so each question and
    // reply travels over the bus.
    const auto systemdBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("systemd"));
    const auto clientBus = QDBusConnection::connectToBus(bus.address(), QStringLiteral("client"));
    ASSERT_TRUE(systemdBus.isConnected());
    ASSERT_TRUE(clientBus.isConnected());
    auto ask = [&](const std::string& unit) {
        return askedElsewhere([&] { return SystemctlServiceManager::askSystemd(clientBus, unit, 10); });
    };
    // With the name unowned the result is nullopt and not "not-found", which leaves status() free
    // to fall back on systemctl.
    EXPECT_EQ(ask("helper.socket"), std::nullopt);
    {
        StandInSystemd systemd(systemdBus, {{"helper.socket", "enabled"}, {"other.socket", "disabled"}});
        EXPECT_EQ(ask("helper.socket"), "enabled");
        EXPECT_EQ(ask("other.socket"), "disabled");
        EXPECT_EQ(ask("missing.socket"), "not-found");

        // Takes the whole path at once: status() calls the lookup, the lookup asks over the bus,
        // and "enabled" comes back as Registration::enabled with the runner untouched.
        Runner runner;
        auto viaBus = manager(runner, false, true, [&](const std::string& unit) {
            return SystemctlServiceManager::askSystemd(clientBus, unit, 10);
        });
        EXPECT_EQ(askedElsewhere([&] { return viaBus.status(); }), Registration::enabled);
        EXPECT_TRUE(runner.calls.empty());
    }
    const auto nowhere =
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("nowhere"));
    EXPECT_EQ(SystemctlServiceManager::askSystemd(nowhere, "helper.socket", 10), std::nullopt);
    // Qt keeps connections in a table for the whole process under their names, so each name is
    // released for later use.
    QDBusConnection::disconnectFromBus(QStringLiteral("systemd"));
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

// Without root, pkexec runs only the installed helper (the program the package's polkit action
// names), never systemctl itself; as root, systemctl is run directly.
TEST(SystemctlServiceManager, SwitchingOnAndOffAsksForAnAdministrator) {
    // One runner collects the four calls in order, so the list below also shows that each change
    // takes a single command.
    Runner runner;
    EXPECT_TRUE(manager(runner, false).registerService());
    EXPECT_TRUE(manager(runner, false).unregisterService());
    EXPECT_TRUE(manager(runner, true).registerService());
    EXPECT_TRUE(manager(runner, true).unregisterService());
    const auto helper = AudioRecoveryIdentity::helperBinary().string();
    // Enabling names only the socket, which starts the service when needed. Disabling names both,
    // because stopping a socket does not stop a service it has already started.
    EXPECT_EQ(runner.calls,
              (std::vector<std::vector<std::string>>{
                  {"/usr/bin/pkexec", helper, "register"},
                  {"/usr/bin/pkexec", helper, "unregister"},
                  {"/usr/bin/systemctl", "enable", "--now", "helper.socket"},
                  {"/usr/bin/systemctl", "disable", "--now", "helper.socket", "helper.service"},
              }));
}

TEST(SystemctlServiceManager, ExplainsWhyTheChangeDidNotHappen) {
    struct Case {
        bool administrator;
        bool pkexec;
        Output output;
        std::string message;
    };
    // The first row fails although its runner would report success, so the missing pkexec alone
    // decides it. Status 126 appears twice: through pkexec it means that approval was not given,
    // while from systemctl run directly it is an ordinary failure. Of several error lines only the
    // last is quoted, so "Created symlink." is dropped; with no error text the message ends after
    // the exit status.
    const Case cases[] = {
        {false, false, {}, "Audio recovery needs an administrator to switch on, and pkexec is not installed. "
                           "An administrator can run: systemctl enable --now helper.socket"},
        {false, true, {126, "", "Error executing command as another user: Not authorized\n"},
         "No administrator approved the change, so audio recovery was not switched on."},
        {false, true, {127, "", ""}, "No administrator approved the change, so audio recovery was not switched on."},
        {true, false, {1, "", "Created symlink.\nFailed to enable unit: Unit file helper.socket does not exist.\n"},
         "systemctl failed (exit 1): Failed to enable unit: Unit file helper.socket does not exist."},
        {true, false, {126, "", ""}, "systemctl failed (exit 126)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Runner runner;
        runner.answer = c.output;
        auto result = manager(runner, c.administrator, c.pkexec).registerService();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().localizedDescription(), c.message);
    }
}

TEST(SystemctlServiceManager, RunsARealCommandAndCollectsItsOutput) {
    // A command that ran and failed still counts as a result, with its status and both streams
    // kept apart. An error is returned only when there is no finished command to describe, as with
    // the path that does not exist below.
    auto output = SystemctlServiceManager::runCommand({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->exitStatus, 3);
    EXPECT_EQ(output->standardOutput, "out\n");
    EXPECT_EQ(output->standardError, "err\n");
    EXPECT_FALSE(SystemctlServiceManager::runCommand({"/nonexistent/systemctl"}));
}

// A question to systemctl that hangs is given up, so whoever asked can carry on.
TEST(SystemctlServiceManager, AHangingCommandIsStoppedAtItsLimit) {
    const auto started = std::chrono::steady_clock::now();
    // With exec, sleep takes the place of the shell, so the process stopped at the limit is the
    // one that hangs, and no child is left holding the output streams. The line already printed
    // does not turn the timeout into a result.
    auto output = SystemctlServiceManager::runCommand({"/bin/sh", "-c", "echo waiting; exec sleep 300"}, 1);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().code(), ETIMEDOUT);
    EXPECT_EQ(output.error().localizedDescription(), "/bin/sh did not finish within 1 s");
    // Well above the limit of 1 s, so a slow machine still passes, and well below the 300 s of the
    // sleep, so waiting for the command to end would fail.
    EXPECT_LT(elapsed, 60);
}
