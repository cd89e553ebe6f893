#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Clock.h"
#include "CommandLauncher.h"
#include "Result.h"
#include "SerialQueue.h"

namespace lumeno {

// What the daemon does for a request: at most one restart command at a time and at most one attempt
// every 30 minutes (remembered in a cooldown file), both for each requesting user, since the command
// touches only that user's audio server and one user must not use up another's attempts; a 5-second
// limit on the command, and exactly one reply per request. Every request and every completion runs
// on `queue`.
class AudioRecoveryService final : public std::enable_shared_from_this<AudioRecoveryService> {
public:
    using Reply = std::function<void(bool ok, const std::string& message)>;

    struct Configuration {
        // Holds each user's cooldown file (see AudioRecoveryIdentity::checkpoint); the folders are
        // created (0700) when missing.
        std::filesystem::path stateDirectory;
        // The restart command; "{uid}" in an argument becomes the requesting user's id.
        std::vector<std::string> command;
        double commandLimit = 5;
    };

    static constexpr const char* queueLabel = "lumeno.audio-service-reset";
    static constexpr const char* alreadyRunningMessage = "An audio-service restart is already running.";
    static constexpr const char* invalidCooldownMessage = "Audio recovery cooldown data is invalid; restart refused.";
    static constexpr const char* cooldownMessage = "Audio recovery is limited to one attempt every 30 minutes.";
    static constexpr const char* couldNotRunPrefix = "Audio-service restart could not run: ";
    static constexpr const char* requestedMessage = "Audio-service restart requested; waiting for microphone callbacks.";
    static constexpr const char* timedOutMessage = "Audio-service restart command timed out after 5 seconds.";
    static std::string failedMessage(int status);

    static std::shared_ptr<AudioRecoveryService> create(SerialQueueRef queue, const Clock& clock,
                                                        std::shared_ptr<CommandLauncher> launcher,
                                                        Configuration configuration);

    // The protocol method. `requester` is the caller's user id. `reply` runs once, on the queue.
    void restartAudio(uid_t requester, Reply reply);

    // The command for a requester, with "{uid}" replaced.
    std::vector<std::string> commandFor(uid_t requester) const;
    // The requester's cooldown file.
    std::filesystem::path checkpointFor(uid_t requester) const;

private:
    struct Attempt;

    AudioRecoveryService(SerialQueueRef queue, const Clock& clock, std::shared_ptr<CommandLauncher> launcher,
                         Configuration configuration);
    void handle(uid_t requester, Reply reply);
    struct Checkpoint {
        std::optional<double> lastAttempt;
        bool invalid = false;
    };
    static Result<Checkpoint> readCheckpoint(const std::filesystem::path& path);
    void finish(const std::shared_ptr<Attempt>& attempt, bool ok, const std::string& message);

    SerialQueueRef queue_;
    const Clock& clock_;
    std::shared_ptr<CommandLauncher> launcher_;
    Configuration configuration_;
    // Users whose restart command is in flight.
    std::set<uid_t> running_;
};

}  // namespace lumeno
