/*
 * Checks that a RotationBuffer holds chunks up to a byte capacity and hands them back whole and in
 * order. The first test keeps its own list of accepted chunks and a byte total, and compares both
 * with the buffer. The second follows one buffer through fill, refusal, take and refill, so its
 * steps depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RotationBuffer.h"

using namespace lumeno;

namespace {

// Both a chunk over the capacity and one of odd length are refused with this same error.
// ASSERT_FALSE leaves only this helper on failure, so the calling test carries on.
void expectOverflow(const Status& status) {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain(), "LumenoCapture");
    EXPECT_EQ(status.error().code(), 6);
    EXPECT_EQ(status.error().localizedDescription(),
              "Connection renewal exceeded the audio buffer. Capture stopped; buffered audio has not been transcribed.");
}

}  // namespace

TEST(RotationBuffer, AcceptsUpToCapacityAndRefusesWithoutChange) {
    struct Case {
        const char* name;
        std::int64_t capacity;
        std::vector<std::size_t> sizes;
        std::vector<bool> accepted;
    };
    const Case cases[] = {
        {"fills exactly", 10, {4, 4, 2, 2}, {true, true, true, false}},
        {"odd chunk on an empty buffer", 10, {3, 2}, {false, true}},
        {"odd chunk that would fit", 10, {4, 1, 6}, {true, false, true}},
        {"empty chunk is a frame", 4, {0, 4, 0, 2}, {true, true, true, false}},
        {"one chunk over", 48000, {48002}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RotationBuffer buffer(c.capacity);
        std::vector<std::string> kept;
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // A different letter for each chunk makes a swapped or merged frame show up in the
            // comparison with kept.
            std::string chunk(c.sizes[i], static_cast<char>('a' + i));
            auto status = buffer.append(chunk);
            EXPECT_EQ(status.ok(), c.accepted[i]) << "chunk " << i;
            if (status.ok()) {
                kept.push_back(chunk);
                bytes += static_cast<std::int64_t>(chunk.size());
            } else {
                expectOverflow(status);
            }
            EXPECT_EQ(buffer.bytes(), bytes);
        }
        EXPECT_EQ(buffer.capacity(), c.capacity);
        EXPECT_EQ(buffer.take(), kept);
        EXPECT_EQ(buffer.bytes(), 0);
    }
}

TEST(RotationBuffer, TakeEmptiesTheBufferForTheNextRenewal) {
    RotationBuffer buffer(2'400'000);
    EXPECT_TRUE(buffer.take().empty());
    std::string second(4080, '\x02');
    ASSERT_TRUE(buffer.append(std::string(2'400'000 - 4080, '\x01')).ok());
    ASSERT_TRUE(buffer.append(second).ok());
    expectOverflow(buffer.append("zz"));

    auto frames = buffer.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], second);
    EXPECT_EQ(buffer.bytes(), 0);
    EXPECT_TRUE(buffer.take().empty());
    // A chunk of the full capacity fits only if take() also reset the byte count.
    ASSERT_TRUE(buffer.append(std::string(2'400'000, '\x03')).ok());
    EXPECT_EQ(buffer.bytes(), 2'400'000);
}
