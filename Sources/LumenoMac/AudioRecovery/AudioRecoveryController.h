#pragma once

#include <memory>
#include <optional>
#include <string>

#include "AudioRecovery/AudioServiceRecoveryClient.h"
#include "AudioServiceRecovery.h"
#include "Clock.h"
#include "Controller/StatusMenu.h"
#include "Controller/SubsystemHooks.h"
#include "DiagnosticsRecorder.h"
#include "Error.h"
#include "PlatformWords.h"
#include "SerialQueue.h"
#include "System/Alerts.h"
#include "System/MicrophonePermission.h"
#include "System/UserDefaults.h"
#include "Uuid.h"

namespace lumeno {

class AppDelegate;

// The controller's side of audio-service recovery: the menu item that switches the helper on and
// off, the decision to hand a run of silent-microphone failures to the helper instead of the
// ordinary reconnect, and the resume after the helper answered. Lives on the main queue beside the
// AppDelegate it serves, reached through the subsystem hooks it fills.
class AudioRecoveryController final : public std::enable_shared_from_this<AudioRecoveryController> {
public:
    struct Dependencies {
        SerialQueueRef main;
        // Registration changes and questions run here, never on the main queue: a change may wait for
        // an administrator to answer a prompt, and even a question may be slow.
        SerialQueueRef setup;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<StatusMenu> menu;
        std::shared_ptr<Alerts> alerts;
        std::shared_ptr<DiagnosticsRecorder> diagnostics;
        std::shared_ptr<MicrophonePermission> microphone;
        std::shared_ptr<AudioServiceRecoveryClient> client;
    };

    static constexpr const char* restartAttemptKey = "audioServiceRestartAttempt";
    static inline const std::string restartingStatus = std::string("Restarting ") + PlatformWords::audioService + "…";
    static constexpr const char* onTitle = "Automatic audio recovery: On";
    static inline const std::string approveTitle =
        std::string("Audio recovery: Approve in ") + PlatformWords::approvalPrompt + "…";
    static constexpr const char* offTitle = "Automatic audio recovery: Off…";
    static constexpr const char* setupFailedTitle = "Audio recovery setup failed";
    static constexpr const char* signedRequiredTitle = "Signed Lumeno required";
    static constexpr const char* signedRequiredText =
        "Install the signed Lumeno download to enable administrator-approved audio recovery.";
    // After the helper answered, capture resumes this much later.
    static constexpr double resumeDelay = 2;

    static std::shared_ptr<AudioRecoveryController> create(Dependencies dependencies);

    // Fills the audio-recovery entries of the controller's subsystem hooks. They do nothing until attach(),
    // nor once this object is gone: whoever made it keeps it for as long as the AppDelegate runs.
    void install(SubsystemHooks& hooks);
    // The controller whose capture this stops and resumes.
    void attach(std::weak_ptr<AppDelegate> controller);

    // Main queue.
    void refreshAudioRecoveryMenu();
    void toggleAudioRecovery();
    // True when the failure was handed to the helper, so the ordinary reconnect is skipped.
    bool recoverAudioService(const Error& error);
    void reset(double now) { policy_.reset(now); }
    void ready(double now) { policy_.ready(now); }

    const AudioServiceRecovery& policy() const { return policy_; }
    bool changingRegistration() const { return changing_; }

private:
    explicit AudioRecoveryController(Dependencies dependencies);

    void restartFinished(const Uuid& generation, bool ok, const std::string& message);
    void registrationChanged(bool switchingOff, const Status& outcome);
    void showRegistration(ServiceManager::Registration registration);
    void record(const std::string& stage);
    std::optional<double> lastRestartAttempt() const;

    Dependencies deps_;
    AudioServiceRecovery policy_;
    std::weak_ptr<AppDelegate> controller_;
    // A registration change is under way on the setup queue.
    bool changing_ = false;
    // A question about the registration is on its way; later refreshes wait for its answer.
    bool refreshing_ = false;
};

}  // namespace lumeno
