/*
 * Checks what LUAudioPerform makes of the way its callable ends. A normal return gives an empty
 * result, an AudioPlatformException becomes an error in the LumenoAudio domain that carries the
 * exception's name, reason and frames, and a std::runtime_error passes through to the caller
 * untouched. The last test builds the exception without frames and expects it to have filled them
 * in itself.
 */
#include <gtest/gtest.h>

#include "AudioPlatformException.h"
#include "LUAudioPerform.h"

using namespace lumeno;

TEST(LUAudioPerform, NormalReturnIsNoError) {
    bool ran = false;
    EXPECT_FALSE(LUAudioPerform([&] { ran = true; }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(LUAudioPerform([] {}));
}

TEST(LUAudioPerform, PlatformExceptionBecomesCodeOneWithItsFacts) {
    struct Case {
        std::string reason;
        std::size_t frameCount;
        std::string expectedReason;
        std::string expectedFrames;
    };
    std::vector<std::string> forty;
    std::string firstTwentyFour;
    for (int i = 0; i < 40; ++i) {
        forty.push_back("frame " + std::to_string(i));
        if (i < 24) firstTwentyFour += (i ? "\n" : "") + forty.back();
    }
    // The second case goes past both limits: a reason of 5000 characters is cut to its first 4096,
    // and of 40 frames the first 24 are kept, joined by newlines with none at the end.
    for (const auto& c : {Case{"", 2, "", "frame 0\nframe 1"}, Case{std::string(5000, 'r'), 40, std::string(4096, 'r'), firstTwentyFour}}) {
        std::vector<std::string> frames(forty.begin(), forty.begin() + static_cast<long>(c.frameCount));
        auto error = LUAudioPerform([&] { throw AudioPlatformException("PA_ERR_KILLED", c.reason, frames); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), "LumenoAudio");
        EXPECT_EQ(error->code(), 1);
        EXPECT_EQ(error->localizedDescription(), "Microphone configuration changed; reconnecting");
        EXPECT_EQ(*error->string("exception_name"), "PA_ERR_KILLED");
        EXPECT_EQ(*error->string("exception_reason"), c.expectedReason);
        EXPECT_EQ(*error->string("exception_frames"), c.expectedFrames);
    }
}

TEST(LUAudioPerform, OtherExceptionsAreNotCaught) {
    EXPECT_THROW(LUAudioPerform([] { throw std::runtime_error("not ours"); }), std::runtime_error);
}

TEST(AudioPlatformException, RecordsTheThrowSiteWhenNoFramesAreGiven) {
    AudioPlatformException e("name", "reason");
    EXPECT_FALSE(e.frames().empty());
}
