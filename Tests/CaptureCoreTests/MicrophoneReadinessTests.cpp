/*
 * Checks the rules that decide whether a microphone is delivering audio, using made-up times in
 * seconds. A test passes a start time, hands over buffers with their arrival times, and then asks
 * whether the wait has expired or the sound is digital silence.
 */
#include <gtest/gtest.h>

#include <string>

#include "MicrophoneReadiness.h"

using namespace lumeno;

TEST(MicrophoneReadiness, BuffersMayPauseTenSecondsBeforeTheFirstAndThirtyAfter) {
    MicrophoneReadiness waiting(100);
    EXPECT_FALSE(waiting.confirmed());
    EXPECT_FALSE(waiting.expired(110));
    // The limit itself still passes: 110 is exactly ten seconds after the start at 100, and only a
    // later time counts as expired.
    EXPECT_TRUE(waiting.expired(110.001));

    MicrophoneReadiness running(90);
    EXPECT_TRUE(running.receive(std::string(480, '\x05'), 100));
    EXPECT_FALSE(running.expired(130));
    EXPECT_TRUE(running.expired(130.5));
    // Only the first buffer returns true. This one still moves the deadline, from 130 to 159, so
    // the expiry seen at 130.5 was not latched.
    EXPECT_FALSE(running.receive(std::string(480, '\x05'), 129));
    EXPECT_FALSE(running.expired(159));
}

TEST(MicrophoneReadiness, FirstNonEmptyBufferConfirmsEvenWhenSilent) {
    MicrophoneReadiness readiness(100);
    EXPECT_FALSE(readiness.receive("", 105));
    EXPECT_FALSE(readiness.confirmed());
    EXPECT_TRUE(readiness.expired(110.001));  // the empty buffer did not count as arriving

    EXPECT_TRUE(readiness.receive(std::string(960, '\0'), 108));
    EXPECT_TRUE(readiness.confirmed());
    EXPECT_FALSE(readiness.receive(std::string(960, '\x01'), 109));
    // An empty buffer leaves the deadline alone after confirmation too: it stays at 109 + 30 =
    // 139.
    EXPECT_FALSE(readiness.receive("", 200));
    EXPECT_FALSE(readiness.expired(139));
    EXPECT_TRUE(readiness.expired(139.001));
}

TEST(MicrophoneReadiness, TenSecondsOfZerosIsDigitalSilence) {
    // Buffer sizes whose durations do not add up exactly in floating point, and one large buffer.
    for (std::size_t size : {4800u, 4080u, 1920u, 480000u}) {
        SCOPED_TRACE(size);
        MicrophoneReadiness readiness(0);
        const std::string zeros(size, '\0');
        std::size_t total = 0;
        double now = 0;
        // 480000 bytes are ten seconds at 48000 bytes per second. With 4080-byte buffers, 117 of
        // them make 477360 bytes, and the next one reaches 481440 and crosses the limit. The
        // 480000-byte buffer skips this loop and crosses at once.
        while (total + size < 480000) {
            readiness.receive(zeros, now += 0.1);
            total += size;
            EXPECT_FALSE(readiness.digitalSilence());
        }
        readiness.receive(zeros, now += 0.1);
        total += size;
        EXPECT_TRUE(readiness.digitalSilence());
        EXPECT_DOUBLE_EQ(readiness.zeroSeconds(), static_cast<double>(total) / 48000);

        // A click anywhere ends it: in the middle, or in the last byte.
        for (std::size_t at : {size / 2, size - 1}) {
            // Zeros come first so that there is a run for the click to end. Zeros after the click
            // in the same buffer do not start a new one.
            readiness.receive(zeros, now += 0.1);
            std::string click(size, '\0');
            click[at] = 1;
            readiness.receive(click, now += 0.1);
            EXPECT_FALSE(readiness.digitalSilence());
            EXPECT_EQ(readiness.zeroSeconds(), 0);
        }
    }
}
