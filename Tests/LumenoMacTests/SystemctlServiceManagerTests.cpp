/*
 * Checks how the state of a systemd socket unit is read and changed through command-line tools.
 * Most tests replace the command runner with a recorder that returns a prepared answer, so they
 * compare the exact argument lists and the interpretation of exit status and output without
 * touching the system. The last two run real shell commands to cover the collection of output and
 * the time limit.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "AudioRecoveryIdentity.h"
#include "SystemctlServiceManager.h"

using namespace lumeno;
using Registration = ServiceManager::Registration;
using Output = SystemctlServiceManager::CommandOutput;

namespace {

// Records each command and gives the same prepared answer to all of them. The function it hands
// out points back to this object, so the object must stay in place for as long as a manager uses
// it.
struct Runner {
    std::vector<std::vector<std::string>> calls;
    // An answer left at its default counts as a successful command.
    Result<Output> answer = Output{};
    SystemctlServiceManager::CommandRunner function() {
        return [this](const std::vector<std::string>& arguments) -> Result<Output> {
            calls.push_back(arguments);
            return answer;
        };
    }
};

// Builds a manager with fixed unit names, so that a test varies only the rights of the caller and
// the presence of pkexec.
SystemctlServiceManager manager(Runner& runner, bool administrator, bool pkexec = true) {
    SystemctlServiceManager::Environment environment;
    environment.administrator = administrator;
    environment.pkexecAvailable = pkexec;
    environment.run = runner.function();
    return SystemctlServiceManager("helper.socket", "helper.service", environment);
}

}  // namespace

// The printed word decides, not the exit status: "static" comes with 0 and is still not
// registered, while "disabled" comes with 1 and means that approval is needed. When nothing is
// printed, the error text separates a missing unit file from other trouble such as a system
// without systemd.
TEST(SystemctlServiceManager, ReadsTheRegistrationFromTheSocketUnit) {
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
        // Reading the state takes exactly one command and goes straight to systemctl, even for a
        // caller who is not an administrator.
        EXPECT_EQ(runner.calls, (std::vector<std::vector<std::string>>{
                                    {"/usr/bin/systemctl", "is-enabled", "helper.socket"}}));
    }
    // A command that could not be run at all is reported as not registered, not passed on as an
    // error.
    Runner broken;
    broken.answer = Error::make("NSPOSIXErrorDomain", 2, "no systemctl");
    EXPECT_EQ(manager(broken, false).status(), Registration::notRegistered);
}

// Without root, pkexec runs only the installed helper (the program the package's polkit action
// names), never systemctl itself; as root, systemctl is run directly.
TEST(SystemctlServiceManager, SwitchingOnAndOffAsksForAnAdministrator) {
    // All four managers share this recorder, so the list below also fixes the order of the
    // commands.
    Runner runner;
    EXPECT_TRUE(manager(runner, false).registerService());
    EXPECT_TRUE(manager(runner, false).unregisterService());
    EXPECT_TRUE(manager(runner, true).registerService());
    EXPECT_TRUE(manager(runner, true).unregisterService());
    const auto helper = AudioRecoveryIdentity::helperBinary().string();
    // Switching on names just the socket, which starts the service on demand. Switching off names
    // both units, because stopping the socket alone would leave a running service alive.
    EXPECT_EQ(runner.calls,
              (std::vector<std::vector<std::string>>{
                  {"/usr/bin/pkexec", helper, "register"},
                  {"/usr/bin/pkexec", helper, "unregister"},
                  {"/usr/bin/systemctl", "enable", "--now", "helper.socket"},
                  {"/usr/bin/systemctl", "disable", "--now", "helper.socket", "helper.service"},
              }));
}

// Exit statuses 126 and 127 mean a refused approval only when the command went through pkexec. For
// an administrator, who runs systemctl directly, 126 is an ordinary failure and is shown as a
// number. From error output of several lines the last one is quoted, and empty output leaves just
// the exit status.
TEST(SystemctlServiceManager, ExplainsWhyTheChangeDidNotHappen) {
    struct Case {
        bool administrator;
        bool pkexec;
        Output output;
        std::string message;
    };
    // The first row leaves the command's output at its default, which would count as success, so
    // its message results from the missing pkexec alone.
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

// A non-zero exit status is a result and not an error, so callers must check it themselves. Only a
// program that can't be started gives a failure. Both streams are kept apart, with their line
// breaks.
TEST(SystemctlServiceManager, RunsARealCommandAndCollectsItsOutput) {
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
    // The shell prints a line and then replaces itself with sleep, so the command has already
    // produced output when the limit of one second passes. That output must not turn the result
    // into a success.
    auto output = SystemctlServiceManager::runCommand({"/bin/sh", "-c", "echo waiting; exec sleep 300"}, 1);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().code(), ETIMEDOUT);
    EXPECT_EQ(output.error().localizedDescription(), "/bin/sh did not finish within 1 s");
    // A wide margin for a busy machine, yet far below the 300 seconds of the sleep, so passing
    // shows that the command was not waited for.
    EXPECT_LT(elapsed, 60);
}
