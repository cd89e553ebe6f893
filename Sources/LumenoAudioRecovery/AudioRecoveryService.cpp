#include "AudioRecoveryService.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "AtomicFile.h"
#include "AudioRecoveryIdentity.h"
#include "AudioRestartCooldown.h"

namespace lumeno {

namespace {
// Anything longer than a number is not a cooldown file; there is no need to read it whole.
constexpr std::size_t checkpointReadLimit = 128;
}  // namespace

struct AudioRecoveryService::Attempt {
    uid_t requester = 0;
    Reply reply;
    bool replied = false;
    std::shared_ptr<LaunchedCommand> command;
};

std::string AudioRecoveryService::failedMessage(int status) {
    return "Audio-service restart failed (exit " + std::to_string(status) + ").";
}

std::shared_ptr<AudioRecoveryService> AudioRecoveryService::create(SerialQueueRef queue, const Clock& clock,
                                                                   std::shared_ptr<CommandLauncher> launcher,
                                                                   Configuration configuration) {
    return std::shared_ptr<AudioRecoveryService>(
        new AudioRecoveryService(std::move(queue), clock, std::move(launcher), std::move(configuration)));
}

AudioRecoveryService::AudioRecoveryService(SerialQueueRef queue, const Clock& clock,
                                           std::shared_ptr<CommandLauncher> launcher, Configuration configuration)
    : queue_(std::move(queue)), clock_(clock), launcher_(std::move(launcher)),
      configuration_(std::move(configuration)) {}

void AudioRecoveryService::restartAudio(uid_t requester, Reply reply) {
    queue_->async([self = shared_from_this(), requester, reply = std::move(reply)]() mutable {
        self->handle(requester, std::move(reply));
    });
}

std::vector<std::string> AudioRecoveryService::commandFor(uid_t requester) const {
    std::vector<std::string> command = configuration_.command;
    const std::string placeholder = "{uid}";
    for (auto& argument : command) {
        for (auto at = argument.find(placeholder); at != std::string::npos; at = argument.find(placeholder, at)) {
            auto uid = std::to_string(requester);
            argument.replace(at, placeholder.size(), uid);
            at += uid.size();
        }
    }
    return command;
}

std::filesystem::path AudioRecoveryService::checkpointFor(uid_t requester) const {
    return AudioRecoveryIdentity::checkpoint(configuration_.stateDirectory, requester);
}

Result<AudioRecoveryService::Checkpoint> AudioRecoveryService::readCheckpoint(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return Checkpoint{};
        return AtomicFile::posixError(errno, "Cannot open", path);
    }
    std::string text;
    char buffer[checkpointReadLimit + 1];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            return AtomicFile::posixError(saved, "Cannot read", path);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > checkpointReadLimit) break;
    }
    ::close(fd);
    auto value = text.size() > checkpointReadLimit ? std::nullopt : AudioRestartCooldown::parse(text);
    if (!value) return Checkpoint{std::nullopt, true};
    return Checkpoint{value, false};
}

void AudioRecoveryService::handle(uid_t requester, Reply reply) {
    if (running_.count(requester) != 0) {
        reply(false, alreadyRunningMessage);
        return;
    }
    auto couldNotRun = [&](const Error& error) { reply(false, couldNotRunPrefix + error.localizedDescription()); };

    const auto path = checkpointFor(requester);
    if (auto folder = AtomicFile::ensureDirectory(path.parent_path(), 0700); !folder) {
        return couldNotRun(folder.error());
    }
    auto checkpoint = readCheckpoint(path);
    if (!checkpoint) return couldNotRun(checkpoint.error());
    if (checkpoint->invalid) return reply(false, invalidCooldownMessage);
    double now = clock_.now();
    if (!AudioRestartCooldown::allowed(checkpoint->lastAttempt, now)) return reply(false, cooldownMessage);

    // Recorded before the command runs, so a failed command still starts the cooldown.
    if (auto written = AtomicFile::write(path, AudioRestartCooldown::format(now), 0600);
        !written) {
        return couldNotRun(written.error());
    }

    running_.insert(requester);
    auto attempt = std::make_shared<Attempt>();
    attempt->requester = requester;
    attempt->reply = std::move(reply);
    std::weak_ptr<AudioRecoveryService> weak = weak_from_this();
    auto launched = launcher_->launch(commandFor(requester), [weak, attempt](int status) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([self, attempt, status] {
            if (status == 0) {
                self->finish(attempt, true, requestedMessage);
            } else {
                self->finish(attempt, false, failedMessage(status));
            }
        });
    });
    if (!launched) {
        running_.erase(requester);
        attempt->replied = true;
        attempt->reply(false, couldNotRunPrefix + launched.error().localizedDescription());
        return;
    }
    attempt->command = launched.value();
    queue_->asyncAfter(configuration_.commandLimit, [self = shared_from_this(), attempt] {
        if (attempt->replied) return;
        attempt->command->kill();
        self->finish(attempt, false, timedOutMessage);
    });
}

void AudioRecoveryService::finish(const std::shared_ptr<Attempt>& attempt, bool ok, const std::string& message) {
    if (attempt->replied) return;
    attempt->replied = true;
    running_.erase(attempt->requester);
    attempt->command.reset();
    auto reply = std::move(attempt->reply);
    reply(ok, message);
}

}  // namespace lumeno
