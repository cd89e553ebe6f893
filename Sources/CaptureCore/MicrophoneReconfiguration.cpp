/*
 * Limits rebuilds using two times, of which at most one is set: changed starts a rebuild and
 * clears the recovery time, and receivedAudio does the reverse.
 */
#include "MicrophoneReconfiguration.h"

namespace lumeno {

namespace {

constexpr double rebuildWindow = 10;
constexpr double forgetAfter = 60;
constexpr std::int64_t maximumAttempts = 3;

}  // namespace

MicrophoneReconfiguration::Action MicrophoneReconfiguration::changed(double now) {
    if (started_) return now - *started_ >= rebuildWindow ? Action::failed : Action::waiting;
    // After a recovery at 100, a change at 130 keeps the count, while one at 160 clears it before
    // the limit check.
    if (recovered_ && now - *recovered_ >= forgetAfter) attempts_ = 0;
    if (attempts_ >= maximumAttempts) return Action::failed;
    attempts_ += 1;
    started_ = now;
    recovered_.reset();
    return Action::rebuild;
}

bool MicrophoneReconfiguration::expired(double now) const { return started_ && now - *started_ >= rebuildWindow; }

void MicrophoneReconfiguration::receivedAudio(double now) {
    // Audio after the window does not count as a recovery.
    if (started_ && now - *started_ < rebuildWindow) {
        started_.reset();
        recovered_ = now;
    }
}

}  // namespace lumeno
