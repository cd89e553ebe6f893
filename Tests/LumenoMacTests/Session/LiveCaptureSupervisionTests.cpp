/*
 * Runs a live capture session through a harness and checks when, and with which symptom, each
 * limit of its supervision takes effect. Every row of the table brings the session into one stuck
 * state, names the sound the microphone goes on delivering, and gives the second at which a
 * rotation stage or a capture failure must show. The single test body starts a new harness,
 * applies the row's preparation, then runs until the symptom is recorded. Rows that expect a
 * failure go on for three more seconds, so that its text or its domain and code can be compared
 * and a second report would be noticed.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "Session/LiveCaptureHarness.h"

namespace lumeno::testing {
namespace {

using Sound = LiveCaptureHarness::Sound;

// One limit of the one-second supervision: how to get there, what must happen and when.
struct Limit {
    // Becomes part of the test's name, for which GoogleTest accepts letters, digits and
    // underscores, and it must be unique in the table.
    std::string name;
    std::function<void(LiveCaptureHarness&)> prepare;  // at time 0, right after start()
    Sound sound;                                        // what the microphone delivers meanwhile
    // The first symptom: a "capture_rotation" stage ("network_…") or a "capture_failed" message.
    std::string rotationStage;
    std::string failureText;
    double at;  // seconds after start() at which it first shows
    // Domain and code are compared together, and only when the domain is set; the default code of
    // 0 is then ignored.
    std::string failureDomain = {};
    std::int64_t failureCode = 0;
};

// GoogleTest finds this by argument lookup; without it a failing row would be printed as the raw
// bytes of the struct.
[[maybe_unused]] void PrintTo(const Limit& limit, std::ostream* os) { *os << limit.name; }

class SupervisionLimit : public ::testing::TestWithParam<Limit> {};

// Gives the code of the first recorded failure, "?" when it carries none, and an empty string when
// nothing failed. It serves as extra text for the assertion below.
std::string failedMessage(const FakeRecorder& recorder) {
    auto failed = recorder.named("capture_failed");
    if (failed.empty()) return {};
    // DiagnosticEvidence::failure keeps domain and code; the harness keeps the text.
    return failed.front().fields.count("code") ? failed.front().fields.at("code") : "?";
}

TEST_P(SupervisionLimit, ShowsAtTheFirstTickPastItsLimit) {
    const Limit& limit = GetParam();
    LiveCaptureHarness harness;
    harness.start();
    limit.prepare(harness);

    // A row with a rotation stage waits for exactly that stage, so another stage recorded earlier
    // does not end the run. A row without one takes the first failure of whatever kind, and the
    // checks further down tell which it was.
    auto shown = [&] {
        if (!limit.rotationStage.empty()) {
            for (const auto& stage : harness.recorder->stages("capture_rotation")) {
                if (stage == limit.rotationStage) return true;
            }
            return false;
        }
        return !harness.recorder->named("capture_failed").empty();
    };
    // The run may go five seconds past the expected moment, so a late symptom is reported with its
    // time instead of as missing.
    auto at = harness.runUntil(shown, limit.at + 5, limit.sound);
    ASSERT_TRUE(at.has_value()) << "never happened";
    // Ticks fall on whole seconds after start; the harness looks every 100 ms.
    EXPECT_NEAR(*at, limit.at, 0.15);
    if (!limit.failureText.empty() || !limit.failureDomain.empty()) {
        // Three more silent seconds let the failure reach the harness and give a repeated report
        // time to appear before the count below.
        harness.run(3, Sound::none);
        ASSERT_TRUE(harness.failure.has_value()) << failedMessage(*harness.recorder);
        if (!limit.failureText.empty()) {
            EXPECT_EQ(harness.failure->localizedDescription(), limit.failureText);
        }
        if (!limit.failureDomain.empty()) {
            EXPECT_EQ(harness.failure->domain(), limit.failureDomain);
            EXPECT_EQ(harness.failure->code(), limit.failureCode);
        }
        EXPECT_EQ(harness.count("failure: " + harness.failure->localizedDescription()), 1u);
    }
}

void readyNow(LiveCaptureHarness& h) { h.ready(); }

// Quiet sound and no sound are different inputs here: a microphone that delivers nothing fails the
// session at 11 seconds. Rows that wait longer for a network limit, such as the ping at 22,
// therefore keep quiet audio coming.
INSTANTIATE_TEST_SUITE_P(
    LiveCapture, SupervisionLimit,
    ::testing::Values(
        // Before the microphone has started, a connect time-out ends the session with the URL time-out.
        Limit{"ConnectTimeout", [](LiveCaptureHarness&) {}, Sound::none, "", "", 21, Error::urlDomain,
              URLError::timedOut},
        Limit{"SendStall",
              [](LiveCaptureHarness& h) {
                  // Set before the session becomes ready, so that the very first audio is already
                  // held back.
                  h.socket().holdSends = true;
                  h.ready();
              },
              Sound::speech, "network_send_timeout", "", 11},
        Limit{"PingWithoutPong",
              [](LiveCaptureHarness& h) {
                  h.socket().autoPong = false;
                  h.ready();
              },
              Sound::quiet, "network_ping_timeout", "", 22},
        Limit{"PongWithError",
              [](LiveCaptureHarness& h) {
                  h.socket().pongError = Error(Error::posixDomain, ECONNRESET);
                  h.ready();
              },
              Sound::quiet, "network_ping", "", 11},
        Limit{"DrainWithoutCompleted",
              [](LiveCaptureHarness& h) {
                  // One second of speech and then the stop: 25 seconds from there end at 26, and
                  // the first tick past that is 27.
                  h.ready();
                  h.run(1, Sound::speech);
                  h.session->stop();
                  h.settle();
              },
              Sound::none, "", "Final words did not finish within 25 seconds", 27},
        Limit{"MicrophoneNeverDelivers", readyNow, Sound::none, "",
              "The selected microphone produced no audio within 10 seconds", 11},
        Limit{"MicrophoneStopsDelivering",
              [](LiveCaptureHarness& h) {
                  // Sound stops at 5 seconds, and 30 seconds without audio lead to 35.
                  h.ready();
                  h.run(5, Sound::quiet);
              },
              Sound::none, "", "Microphone stopped producing audio for 30 seconds", 35},
        Limit{"RecoveryLeaseOutstanding",
              [](LiveCaptureHarness& h) {
                  h.ready();
                  h.run(0.5, Sound::quiet);
                  h.socket().failReceive(Error(Error::urlDomain, URLError::networkConnectionLost));
                  h.settle();
              },
              Sound::quiet, "network_lease_timeout", "", 17}),
    [](const ::testing::TestParamInfo<Limit>& param) { return param.param.name; });

}  // namespace
}  // namespace lumeno::testing
