#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AudioRecoveryIdentity.h"
#include "System/ServiceManager.h"

class QDBusConnection;

namespace lumeno {

// The helper's registration through systemctl: its socket unit enabled is "enabled", installed but
// disabled is "requires approval", missing is "not found". The state is asked of systemd over the system
// bus, and of `systemctl is-enabled` where nothing answers there. Switching it on or off runs systemctl
// directly as root; otherwise pkexec runs the installed helper's `register`/`unregister`, the one
// program the package's polkit action allows, so approval never covers systemctl at large.
class SystemctlServiceManager final : public ServiceManager {
public:
    struct CommandOutput {
        int exitStatus = 0;
        std::string standardOutput;
        std::string standardError;
    };
    // Runs a program (absolute path first) to its end and collects what it printed.
    using CommandRunner = std::function<Result<CommandOutput>(const std::vector<std::string>& arguments)>;

    struct Environment {
        std::filesystem::path systemctl = "/usr/bin/systemctl";
        std::filesystem::path pkexec = "/usr/bin/pkexec";
        std::filesystem::path helper = AudioRecoveryIdentity::helperBinary();
        bool administrator = false;
        bool pkexecAvailable = false;
        CommandRunner run;
        // Asks for the registration; `run` when not set. A question must not wait for long.
        CommandRunner query;
        // Asked first: a unit file's state in systemctl's words ("not-found" for a unit file systemd
        // does not have); nothing when no systemd answered, and then `query` runs systemctl.
        std::function<std::optional<std::string>(const std::string& unit)> unitFileState;
    };

    // How long `systemctl is-enabled` may take before the answer counts as "not registered".
    static constexpr double queryLimit = 10;

    // pkexec's statuses when no administrator approved.
    static constexpr int pkexecNotAuthorized = 126;
    static constexpr int pkexecDismissed = 127;

    // The environment of this process: its user, pkexec if installed, a posix_spawn runner.
    SystemctlServiceManager(std::string socketUnit, std::string serviceUnit);
    SystemctlServiceManager(std::string socketUnit, std::string serviceUnit, Environment environment);

    Registration status() override;
    Status registerService() override;
    Status unregisterService() override;

    // A command still running after `limit` seconds (when positive) is killed and fails.
    static Result<CommandOutput> runCommand(const std::vector<std::string>& arguments, double limit = 0);

    // systemd's own answer over `bus` (the system bus in the application) for a unit file's state, waiting
    // at most `limit` seconds: what `systemctl is-enabled` would print, without starting it every time.
    static std::optional<std::string> askSystemd(const QDBusConnection& bus, const std::string& unit, double limit);

private:
    // What systemctl's word for the unit file's state (and its complaint, from older versions) means here.
    static Registration registration(const std::string& state, const std::string& standardError);
    Status change(std::vector<std::string> arguments, const std::string& helperMode, const std::string& what);

    std::string socketUnit_;
    std::string serviceUnit_;
    Environment environment_;
};

}  // namespace lumeno
