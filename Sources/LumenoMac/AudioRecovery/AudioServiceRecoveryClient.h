#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "AudioRecovery/AudioRecoveryConnection.h"
#include "PlatformWords.h"
#include "Result.h"
#include "SerialQueue.h"
#include "System/ServiceManager.h"

namespace lumeno {

// The application's side of audio-service recovery: one restart request at a time to the helper
// daemon, given up after 10 seconds. Lives on the main queue; every completion is called exactly
// once, on the main queue.
class AudioServiceRecoveryClient final : public std::enable_shared_from_this<AudioServiceRecoveryClient> {
public:
    using Completion = std::function<void(bool ok, const std::string& message)>;
    using ConnectionFactory = std::function<std::shared_ptr<AudioRecoveryConnection>()>;
    // Whether this program is the installed application binary the daemon serves.
    using SelfCheck = std::function<Status()>;

    static constexpr double timeout = 10;
    static constexpr const char* alreadyRunningMessage = "Audio recovery is already running.";
    static inline const std::string needsApprovalMessage =
        std::string("Automatic audio recovery needs administrator approval in ") + PlatformWords::approvalPrompt + ".";
    static constexpr const char* invalidInterfaceMessage = "Audio recovery returned an invalid service interface.";
    static constexpr const char* requestFailedPrefix = "Audio recovery request failed: ";
    static constexpr const char* disconnectedMessage = "Audio recovery helper disconnected.";
    static constexpr const char* unavailableMessage = "Audio recovery helper became unavailable.";
    static constexpr const char* timedOutMessage =
        "Audio recovery timed out after 10 seconds; microphone retries will continue.";

    static std::shared_ptr<AudioServiceRecoveryClient> create(SerialQueueRef mainQueue,
                                                              std::shared_ptr<ServiceManager> service,
                                                              SelfCheck selfCheck, ConnectionFactory makeConnection);
    // The installed layout: systemd registration, the installed binaries, the daemon's socket.
    static std::shared_ptr<AudioServiceRecoveryClient> createInstalled(SerialQueueRef mainQueue);

    // The daemon's registration, for the menu and its toggle.
    ServiceManager& service() { return *service_; }
    // Whether this program may use the daemon at all (the installed application binary).
    Status checkSelf() const { return selfCheck_(); }

    // One request to the daemon. Call on the main queue. A second request while one runs is
    // answered at once, and the first is left alone.
    void restart(Completion completion);
    bool isRunning() const { return static_cast<bool>(completion_); }

private:
    AudioServiceRecoveryClient(SerialQueueRef mainQueue, std::shared_ptr<ServiceManager> service, SelfCheck selfCheck,
                               ConnectionFactory makeConnection);
    // Hops to the main queue; only the first outcome of the current request counts.
    void post(std::uint64_t request, bool ok, std::string message);
    void finish(std::uint64_t request, bool ok, const std::string& message);

    SerialQueueRef mainQueue_;
    std::shared_ptr<ServiceManager> service_;
    SelfCheck selfCheck_;
    ConnectionFactory makeConnection_;
    std::shared_ptr<AudioRecoveryConnection> connection_;
    Completion completion_;
    WorkItemRef timer_;
    // Stamps each request, so a late event of an earlier one never finishes a newer one.
    std::uint64_t request_ = 0;
};

}  // namespace lumeno
