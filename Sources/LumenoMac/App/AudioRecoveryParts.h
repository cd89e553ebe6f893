#pragma once

#include <memory>

#include "AudioRecovery/AudioRecoveryController.h"
#include "Controller/AppDelegate.h"

namespace lumeno::AudioRecoveryParts {

// Audio-service recovery of the installed application: the helper's systemd registration, its
// socket and the controller's menu item and restart decisions. Fills the audio-recovery entries of
// `deps.hooks`; attach the answer to the AppDelegate made from `deps` and keep it while that runs.
std::shared_ptr<AudioRecoveryController> install(AppDelegate::Dependencies& deps);

}  // namespace lumeno::AudioRecoveryParts
