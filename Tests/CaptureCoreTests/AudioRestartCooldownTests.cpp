/*
 * Pins down when another audio restart may be tried and how the time of the last attempt is kept
 * as text. The allowed function compares that time with the current one, while parse and format
 * turn it from and into a decimal string. Each test runs a table of inputs against expected
 * answers, and the last one also requires that parse gives back the exact number handed to format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "AudioRestartCooldown.h"

using lumeno::AudioRestartCooldown;

namespace {
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

struct AllowedCase {
    // No value means that no attempt is on record. A restart is then allowed at 1000, but a zero,
    // negative or non-finite current time is still refused.
    std::optional<double> lastAttempt;
    double now;
    bool allowed;
};
}  // namespace

// Times are in seconds, so after an attempt at 1000 the answer turns true at 1000 + 1800 = 2800
// inclusive, and 2799.9 is still refused. An attempt at minus infinity is refused although the
// elapsed time would be infinite, so comparing the difference alone is not enough.
TEST(AudioRestartCooldown, AllowedFollowsTheThirtyMinuteRule) {
    const AllowedCase cases[] = {
        {std::nullopt, 1000, true},
        {std::nullopt, 0, false},
        {std::nullopt, -5, false},
        {std::nullopt, inf, false},
        {std::nullopt, notANumber, false},
        {1000, 0, false},
        {1000, -5, false},
        {1000, inf, false},
        {1000, notANumber, false},
        {1000, 2799.9, false},
        {1000, 2800, true},
        {1000, 100000, true},
        {5000, 2800, false},  // recorded in the future: blocks until 30 minutes after it
        {5000, 6800, true},
        {inf, 1e12, false},
        {-inf, 1e12, false},
        {notANumber, 1e12, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "last " << (c.lastAttempt ? std::to_string(*c.lastAttempt) : "absent")
                                        << " now " << c.now);
        EXPECT_EQ(AudioRestartCooldown::allowed(c.lastAttempt, c.now), c.allowed);
    }
}

TEST(AudioRestartCooldown, ParsesOnlyAWholeFiniteNumber) {
    // The row with the NUL gives its length of 3 explicitly, because a string built from the bare
    // literal would end at the NUL and read as a valid 12. The 1e400 row is beyond the range of a
    // double and must give no value rather than infinity.
    const std::pair<std::string, std::optional<double>> cases[] = {
        {"1734100000.5", 1734100000.5},
        {"1734100000", 1734100000.0},
        {"0", 0.0},
        {"-12.25", -12.25},
        {"1.7341e9", 1734100000.0},
        {"", std::nullopt},
        {"1734100000.5\n", std::nullopt},
        {"1734100000.5\r\n", std::nullopt},
        {" 1734100000.5", std::nullopt},
        {"1734100000.5 ", std::nullopt},
        {"17341\n00000.5", std::nullopt},
        {"nan", std::nullopt},
        {"NaN", std::nullopt},
        {"inf", std::nullopt},
        {"-infinity", std::nullopt},
        {"1e400", std::nullopt},
        {"abc", std::nullopt},
        {"12abc", std::nullopt},
        {std::string("12\0", 3), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(testing::Message() << "text \"" << text << "\"");
        // Comparing optionals checks presence as well as value, so "0" must give a present 0.0 and
        // not an absent number.
        EXPECT_EQ(AudioRestartCooldown::parse(text), expected);
    }
}

TEST(AudioRestartCooldown, FormatsTheShortestDecimalThatReadsBack) {
    const std::pair<double, std::string> cases[] = {
        {1734100000.5, "1734100000.5"},
        {1800000000.0, "1800000000"},  // never "1.8e+09"
        {1734100000.123456, "1734100000.123456"},
        {0.1, "0.1"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(AudioRestartCooldown::format(value), text);
        EXPECT_EQ(AudioRestartCooldown::parse(text), value);
    }
    // Any wall-clock reading survives the trip through the file unchanged.
    for (double value : {1734100000.0 + 1.0 / 3.0, 1.0e-7, 9007199254740993.0, 1.7976931348623157e308}) {
        // The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so the value
        // tested is already 9007199254740992. The last value is the largest finite double, where
        // any rounding up in the text would read back as out of range.
        EXPECT_EQ(AudioRestartCooldown::parse(AudioRestartCooldown::format(value)), value);
    }
}
