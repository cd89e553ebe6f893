#include "App/AudioRecoveryParts.h"

#include "AudioRecovery/AudioServiceRecoveryClient.h"
#include "ThreadQueue.h"

namespace lumeno::AudioRecoveryParts {

std::shared_ptr<AudioRecoveryController> install(AppDelegate::Dependencies& deps) {
    AudioRecoveryController::Dependencies parts;
    parts.main = deps.main;
    parts.setup = ThreadQueue::create("lumeno.audio-recovery-setup");
    parts.clock = deps.clock;
    parts.defaults = deps.defaults;
    parts.menu = deps.menu;
    parts.alerts = deps.alerts;
    parts.diagnostics = deps.diagnostics;
    parts.microphone = deps.microphone;
    parts.client = AudioServiceRecoveryClient::createInstalled(deps.main);
    auto controller = AudioRecoveryController::create(std::move(parts));
    controller->install(deps.hooks);
    return controller;
}

}  // namespace lumeno::AudioRecoveryParts
