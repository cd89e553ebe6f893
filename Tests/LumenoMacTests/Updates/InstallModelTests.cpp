// Which install model a copy is, from who owns its application folder: real folders, real owners.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "TemporaryDirectory.h"
#include "Updates/InstallModel.h"

namespace lumeno::testing {
namespace {

namespace fs = std::filesystem;

TEST(InstallModel, FollowsWhoOwnsTheApplicationFolder) {
    TemporaryDirectory folder;
    const auto applications = folder.path() / "lumeno";
    const auto bundle = applications / "Lumeno.app";
    fs::create_directories(bundle / "Contents/MacOS");
    const uid_t me = ::geteuid();
    const uid_t someoneElse = me == 65534 ? 65533 : 65534;
    const auto elsewhere = folder.path() / "usr/lib/lumeno/Lumeno.app";

    struct Case {
        const char* name;
        fs::perms folderMode;
        fs::perms bundleMode;
        uid_t user;
        InstallModel expected;
    };
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    const auto readOnly = open & ~fs::perms::owner_write;
    const Case cases[] = {
        {"the user's own copy", open, open, me, InstallModel::perUser},
        {"another user's copy", open, open, someoneElse, InstallModel::system},
        {"application folder not writable", readOnly, open, me, InstallModel::system},
        {"Lumeno.app not writable", open, readOnly, me, InstallModel::system},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(applications, c.folderMode);
        fs::permissions(bundle, c.bundleMode);
        EXPECT_EQ(InstallModels::of(bundle, c.user, elsewhere), c.expected);
    }
    fs::permissions(applications, open);
    fs::permissions(bundle, open);

    // Nothing to read: never a download that could not be installed.
    EXPECT_EQ(InstallModels::of(applications / "Missing.app", me, elsewhere), InstallModel::system);
    EXPECT_EQ(InstallModels::of(bundle / "Contents/MacOS/LumenoMac", me, elsewhere), InstallModel::system);
    // The package's copy: root's folder under /usr, as any ordinary user sees it.
    EXPECT_EQ(InstallModels::of("/usr/lib", someoneElse, elsewhere), InstallModel::system);
    // The package's own place is the package manager's, whoever owns and runs it (root included).
    EXPECT_EQ(InstallModels::of(bundle, me, bundle), InstallModel::system);
    EXPECT_EQ(InstallModels::of(bundle, me, applications / "." / "Lumeno.app"), InstallModel::system);
    // Handed to another owner (as root can), the same folder is a system install for this user.
    if (me == 0) {
        ASSERT_EQ(::chown(bundle.c_str(), someoneElse, someoneElse), 0);
        EXPECT_EQ(InstallModels::of(bundle, me, elsewhere), InstallModel::system);
        ASSERT_EQ(::chown(bundle.c_str(), me, me), 0);
    }
}

}  // namespace
}  // namespace lumeno::testing
