/*
 * Checks that a heap setting can be joined to a colon-separated environment value and taken out
 * again, first on plain strings and then through the real environment of the test process. The
 * second test builds the state of a second start with withSetting and the marker, lets apply undo
 * it and reads the variables back. It changes the process environment, so it puts the user's value
 * back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "Platform/HeapTuning.h"

namespace lumeno {
namespace {

const std::string ours = HeapTuning::setting;

TEST(HeapTuning, TheSettingJoinsWhatTheUserSetAndComesOutAgain) {
    struct Case {
        const char* current;
        std::optional<std::string> started;
    };
    const Case cases[] = {
        {nullptr, ours},
        {"", ours},
        {"glibc.malloc.arena_max=1", "glibc.malloc.arena_max=1:" + ours},
        {"glibc.malloc.mmap_threshold=16384:glibc.rtld.nns=2", "glibc.malloc.mmap_threshold=16384:glibc.rtld.nns=2:" + ours},
        // A cache count of the user's own is theirs; ours is there already after the second start.
        {"glibc.malloc.tcache_count=3", std::nullopt},
        {"glibc.malloc.arena_max=1:glibc.malloc.tcache_count=7", std::nullopt},
        {"glibc.malloc.tcache_count=0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.current ? c.current : "(unset)");
        const auto started = HeapTuning::withSetting(c.current);
        EXPECT_EQ(started, c.started);
        // Unset and empty both come back as the empty string, since withoutSetting returns a
        // string and cannot tell them apart.
        if (started) {
            EXPECT_EQ(HeapTuning::withoutSetting(*started), c.current ? c.current : "");
        }
    }
    // What the setting was not added to stays as it is.
    EXPECT_EQ(HeapTuning::withoutSetting("glibc.malloc.tcache_count=3"), "glibc.malloc.tcache_count=3");
    // Only a whole entry between colons is taken out, not the same text at the end of a longer
    // one.
    EXPECT_EQ(HeapTuning::withoutSetting("x" + ours), "x" + ours);
}

// Only the second start's side runs here: the first would start the test program again.
TEST(HeapTuning, TheSecondStartGivesBackTheEnvironmentItWasStartedWith) {
    const char* saved = std::getenv(HeapTuning::variable);
    // Copied, because the pointer from getenv may not survive the setenv calls below.
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    // The cast gives both elements the same type, without which the list's type could not be
    // deduced.
    for (const char* original : {static_cast<const char*>(nullptr), "glibc.malloc.arena_max=1"}) {
        SCOPED_TRACE(original ? original : "(unset)");
        setenv(HeapTuning::variable, HeapTuning::withSetting(original)->c_str(), 1);
        setenv(HeapTuning::marker, "1", 1);
        char name[] = "LumenoMac";
        char* argv[] = {name, nullptr};
        HeapTuning::apply(argv);
        EXPECT_EQ(std::getenv(HeapTuning::marker), nullptr);
        const char* now = std::getenv(HeapTuning::variable);
        if (original) {
            ASSERT_NE(now, nullptr);
            EXPECT_STREQ(now, original);
        } else {
            // A variable that was not set must be gone again, not left behind empty.
            EXPECT_EQ(now, nullptr);
        }
    }
    if (before) {
        setenv(HeapTuning::variable, before->c_str(), 1);
    } else {
        unsetenv(HeapTuning::variable);
    }
}

}  // namespace
}  // namespace lumeno
