/*
 * Keeps a run of matching failures, started at `firstFailure` and counted in `failures`, and
 * reports when it is long enough in both number and time. A reset, a different kind of failure or
 * a minute of readiness ends the run.
 */
#include "AudioServiceRecovery.h"

namespace lumeno {

void AudioServiceRecovery::reset(double now) {
    clearRun();
    readySince.reset();
    awakeSince = now;
}

void AudioServiceRecovery::ready(double now) { readySince = now; }

bool AudioServiceRecovery::failed(const Error& error, bool permissionGranted, double now) {
    // A capture that worked for a minute means the earlier failures no longer count.
    if (readySince && now - *readySince >= requiredSpan) clearRun();
    // Cleared before the early return, so a ready period is weighed against just the first failure
    // after it.
    readySince.reset();
    if (!permissionGranted || error.domain() != audioDomain || error.code() != noAudioInTimeCode) {
        clearRun();
        return false;
    }
    if (!firstFailure) firstFailure = now;
    failures += 1;
    // Failures at 100, 130 and 160 give true at the third, provided `awakeSince` is 100 or
    // earlier.
    return failures >= requiredFailures && now - *firstFailure >= requiredSpan && now - awakeSince >= requiredSpan;
}

void AudioServiceRecovery::clearRun() {
    firstFailure.reset();
    failures = 0;
}

}  // namespace lumeno
