/*
 * Switches the audio helper on and off from the menu and turns certain capture failures into a
 * restart request to it. A failure comes in through the hooks; the policy, the helper's
 * registration and a stored cooldown stamp must all allow it before capture is handed over and the
 * client is asked. The answer reaches restartFinished, which resumes capture after a delay if the
 * generation still matches. Registration changes run on the setup queue and report back to main.
 */
#include "AudioRecovery/AudioRecoveryController.h"

#include "PlatformWords.h"

#include <utility>

#include "AudioRestartCooldown.h"
#include "Controller/AppDelegate.h"

namespace lumeno {

namespace {

using Registration = ServiceManager::Registration;

}  // namespace

std::shared_ptr<AudioRecoveryController> AudioRecoveryController::create(Dependencies dependencies) {
    return std::shared_ptr<AudioRecoveryController>(new AudioRecoveryController(std::move(dependencies)));
}

// policy_ reads the clock through deps_ because the parameter has been moved from by then, so
// deps_ must stay declared before policy_.
AudioRecoveryController::AudioRecoveryController(Dependencies dependencies)
    : deps_(std::move(dependencies)), policy_(deps_.clock->uptime()) {
    if (!deps_.microphone) deps_.microphone = std::make_shared<MicrophonePermission>();
}

void AudioRecoveryController::install(SubsystemHooks& hooks) {
    // Weak: the menu keeps these entries, and this controller keeps the menu.
    std::weak_ptr<AudioRecoveryController> weak = weak_from_this();
    hooks.audioRecoveryReset = [weak](double now) {
        if (auto self = weak.lock()) self->reset(now);
    };
    hooks.audioRecoveryReady = [weak](double now) {
        if (auto self = weak.lock()) self->ready(now);
    };
    hooks.refreshAudioRecoveryMenu = [weak] {
        if (auto self = weak.lock()) self->refreshAudioRecoveryMenu();
    };
    hooks.toggleAudioRecovery = [weak] {
        if (auto self = weak.lock()) self->toggleAudioRecovery();
    };
    // With the controller gone the answer is false, so the caller goes on with its ordinary
    // reconnect.
    hooks.recoverAudioService = [weak](const Error& error) {
        auto self = weak.lock();
        return self && self->recoverAudioService(error);
    };
}

void AudioRecoveryController::attach(std::weak_ptr<AppDelegate> controller) { controller_ = std::move(controller); }

void AudioRecoveryController::record(const std::string& stage) {
    if (deps_.diagnostics) deps_.diagnostics->record("capture_reconnect", {{"stage", stage}});
}

// MARK: - Menu

void AudioRecoveryController::refreshAudioRecoveryMenu() {
    if (refreshing_) return;
    refreshing_ = true;
    std::weak_ptr<AudioRecoveryController> weak = weak_from_this();
    // The task holds the client and the queue themselves but this object only weakly, so it is
    // locked on main alone and a slow answer does not keep it alive.
    deps_.setup->async([weak, client = deps_.client, main = deps_.main] {
        const auto registration = client->service().status();
        main->async([weak, registration] {
            if (auto self = weak.lock()) self->showRegistration(registration);
        });
    });
}

void AudioRecoveryController::showRegistration(Registration registration) {
    refreshing_ = false;
    const char* title = offTitle;
    switch (registration) {
        case Registration::enabled:
            title = onTitle;
            break;
        case Registration::requiresApproval:
            title = approveTitle.c_str();
            break;
        case Registration::notRegistered:
        case Registration::notFound:
            break;
    }
    deps_.menu->setTitle(StatusMenu::Item::audioRecovery, title);
}

void AudioRecoveryController::toggleAudioRecovery() {
    // One change at a time: a second click while an administrator is being asked does nothing.
    if (changing_) return;
    const bool switchingOff = deps_.client->service().status() == Registration::enabled;
    // Only switching on needs the self check, so a copy that fails it can still switch an enabled
    // helper off. Returning before changing_ is set leaves the next click free to try again.
    if (!switchingOff && !deps_.client->checkSelf()) {
        deps_.alerts->runModal({signedRequiredTitle, signedRequiredText, {"OK"}});
        return;
    }
    // Here the administrator's approval is the registration itself (polkit asks during it), so an
    // installed helper that awaits approval is registered like one that is not registered yet.
    changing_ = true;
    std::weak_ptr<AudioRecoveryController> weak = weak_from_this();
    deps_.setup->async([weak, client = deps_.client, main = deps_.main, switchingOff] {
        Status outcome = switchingOff ? client->service().unregisterService() : client->service().registerService();
        main->async([weak, switchingOff, outcome = std::move(outcome)] {
            if (auto self = weak.lock()) self->registrationChanged(switchingOff, outcome);
        });
    });
}

void AudioRecoveryController::registrationChanged(bool switchingOff, const Status& outcome) {
    changing_ = false;
    if (!outcome) {
        deps_.alerts->runModal({setupFailedTitle, outcome.error().localizedDescription(), {"OK"}});
    } else if (switchingOff) {
        // Only a successful switch-off starts the policy afresh; a failed change leaves it as it
        // was.
        policy_.reset(deps_.clock->uptime());
    }
    // The title shows the registration as it now is, whatever the change did.
    refreshAudioRecoveryMenu();
}

// MARK: - Restart

std::optional<double> AudioRecoveryController::lastRestartAttempt() const {
    const auto stored = deps_.defaults->value(restartAttemptKey);
    // A missing or non-numeric value counts as no earlier attempt.
    if (!stored || !stored->is_number()) return std::nullopt;
    return stored->get<double>();
}

bool AudioRecoveryController::recoverAudioService(const Error& error) {
    const double uptime = deps_.clock->uptime();
    // Asked first, so the policy hears of the failure even when a later check turns the restart
    // down.
    if (!policy_.failed(error, deps_.microphone->granted(), uptime)) return false;
    const auto controller = controller_.lock();
    if (!controller) return false;
    if (deps_.client->service().status() != Registration::enabled || controller->updateRelaunchRunning()) return false;

    // The application's own limit, apart from the helper's: one request every 30 minutes.
    const double now = deps_.clock->now();
    if (!AudioRestartCooldown::allowed(lastRestartAttempt(), now)) return false;
    // Stored before the request is made, so a failed one counts too: if the helper refuses at
    // once, the next request still waits the full 30 minutes. The checks above return earlier and
    // use up nothing.
    deps_.defaults->setValue(restartAttemptKey, now);

    controller->handOverCapture();
    // Read after the handover, so the stamp belongs to the state the handover leaves.
    const auto generation = controller->recovery().generation();
    policy_.reset(uptime);
    controller->setStatus(restartingStatus);
    record("audio_service_restart_requested");

    std::weak_ptr<AudioRecoveryController> weak = weak_from_this();
    // The client may answer before this call returns, for example when its self check fails.
    // Generation, policy and status are settled first, or the restarting text would overwrite that
    // answer.
    deps_.client->restart([weak, generation](bool ok, const std::string& message) {
        if (auto self = weak.lock()) self->restartFinished(generation, ok, message);
    });
    return true;
}

void AudioRecoveryController::restartFinished(const Uuid& generation, bool ok, const std::string& message) {
    record(ok ? "audio_service_restart_sent" : "audio_service_restart_failed");
    const auto controller = controller_.lock();
    if (!controller) return;
    // Noted even for an outdated request; only the status and the resume below depend on the
    // generation.
    controller->noteCaptureFailure(message);
    // Sleep, a stop or a newer attempt since the request: whoever did that decides what comes next.
    if (!controller->recovery().accepts(generation) || !controller->desiredListening()) return;

    controller->setAudioRecoveryAwaitingCapture(ok);
    controller->setStatus(message);
    // Whatever the helper said, the microphone is tried again.
    deps_.main->asyncAfter(resumeDelay, [weakController = controller_, generation] {
        // Checked again after the delay: if listening is stopped one second into the two,
        // desiredListening() is false and enableAndLease() is not called.
        const auto strong = weakController.lock();
        if (strong && strong->recovery().accepts(generation) && strong->desiredListening()) strong->enableAndLease();
    });
}

}  // namespace lumeno
