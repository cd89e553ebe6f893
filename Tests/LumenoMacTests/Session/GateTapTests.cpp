/*
 * Tests GateTap through the files it leaves in a temporary folder and through the environment
 * variable that chooses the folder. Opened with an id, the tap writes raw audio to one file and
 * each message's byte count to another, so the second file gives the boundaries for cutting up the
 * first. The variable is shared by the whole process, so the last test restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Session/GateTap.h"
#include "TemporaryDirectory.h"

namespace lumeno::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing recording shows up as a
// failed comparison.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(GateTap, RecordsEveryReleasedMessageWithItsSize) {
    TemporaryDirectory folder;
    const std::string id = "0AF3C2D4-1B2C-4D5E-8F90-0123456789AB";
    GateTap tap;
    tap.write("before opening");  // not kept: the session starts only after the tap is open
    tap.open(folder.path(), id);
    ASSERT_TRUE(tap.isOpen());
    tap.write(std::string("\x01\x02\x03\x04", 4));
    tap.write(std::string(48000, '\x7f'));
    // The explicit length keeps the zero bytes; built from the literal alone, the string would be
    // empty.
    tap.write(std::string("\0\0", 2));

    EXPECT_EQ(readFile(folder.path() / (id + ".pcm")),
              std::string("\x01\x02\x03\x04", 4) + std::string(48000, '\x7f') + std::string("\0\0", 2));
    EXPECT_EQ(readFile(folder.path() / (id + ".chunks")), "4\n48000\n2\n");
}

TEST(GateTap, NamesOutsideAUuidStayClosed) {
    TemporaryDirectory folder;
    for (const std::string id : {"", "../escape", "a/b", "name.pcm", "0AF3 C2D4"}) {
        SCOPED_TRACE(id);
        GateTap tap;
        tap.open(folder.path(), id);
        EXPECT_FALSE(tap.isOpen());
        // Writing to a closed tap must create nothing; the check after the loop covers all five
        // names at once.
        tap.write("audio");
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    GateTap missing;
    missing.open(folder.path() / "missing", "0AF3C2D4-1B2C-4D5E-8F90-0123456789AB");
    EXPECT_FALSE(missing.isOpen());
}

TEST(GateTap, OnlyAnExistingAbsoluteFolderSwitchesItOn) {
    TemporaryDirectory folder;
    const char* saved = std::getenv(GateTap::environmentVariable);
    // Copied before the loop changes the variable, since the pointer from getenv may then be
    // invalid.
    const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const std::vector<Case> cases = {
        {std::nullopt, false},
        {"", false},
        {"relative/folder", false},
        {(folder.path() / "missing").string(), false},
        {(folder.path()).string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value) {
            ::setenv(GateTap::environmentVariable, c.value->c_str(), 1);
        } else {
            ::unsetenv(GateTap::environmentVariable);
        }
        const auto chosen = GateTap::folderFromEnvironment();
        EXPECT_EQ(chosen.has_value(), c.on);
        if (chosen) {
            EXPECT_EQ(*chosen, folder.path());
        }
    }
    if (previous) {
        ::setenv(GateTap::environmentVariable, previous->c_str(), 1);
    } else {
        ::unsetenv(GateTap::environmentVariable);
    }
}

}  // namespace
}  // namespace lumeno::testing
