/*
 * Runs LoginItem with a real XdgAutostart on a temporary config folder, while the workspace is a
 * fake and commands are only collected. Each test plants entry files or an older systemd unit,
 * calls make(), then ensureLoginItem() or repairLoginItem(), and checks the files left on disk,
 * the menu title, the collected commands and the logged errors. The rule behind most expectations
 * is that the older unit goes only once the autostart entry is in effect.
 */
#include "Login/LoginItem.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Controller/ControllerFakes.h"
#include "Log.h"
#include "TemporaryDirectory.h"

namespace lumeno {
namespace {

using Registration = ServiceManager::Registration;

// A missing file reads as an empty string, the same as an empty one.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
}

// Creates the parent folders first, since ofstream does not, and replaces earlier contents.
void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << contents;
}

class LoginItemTest : public ::testing::Test {
protected:
    LoginItemTest() {
        Log::setSink([this](Log::Level level, const std::string& category, const std::string& message) {
            // Only errors are kept, so the size checks on `logged` are not upset by messages of a
            // lower level.
            if (level == Log::Level::error) logged.push_back(category + ": " + message);
        });
    }
    // The sink holds `this`, so it is cleared before the members it writes to are destroyed.
    ~LoginItemTest() override { Log::setSink({}); }

    std::filesystem::path config() const { return home.path() / ".config"; }
    std::filesystem::path entry() const { return config() / "autostart" / "app.test.Lumeno.desktop"; }
    std::filesystem::path legacyUnit() const { return config() / "systemd" / "user" / "app.test.Lumeno.service"; }
    // systemd starts a unit through its link in the target's `.wants` folder, so removing the unit
    // means removing this link as well.
    std::filesystem::path legacyLink() const {
        return config() / "systemd" / "user" / "default.target.wants" / "app.test.Lumeno.service";
    }

    // The fixture keeps the same XdgAutostart that the item uses, so `autostart` is null until
    // make() has run and each call replaces it. The default path has a space in it, which makes
    // quoting matter in every test that uses it.
    LoginItem make(const std::filesystem::path& executable = "/opt/Lumeno Test/lumeno") {
        autostart = std::make_shared<XdgAutostart>(config(), "app.test.Lumeno", executable);
        LoginItem::Dependencies deps;
        deps.autostart = autostart;
        deps.menu = menu;
        deps.workspace = workspace;
        // Nothing is executed here. When a test finds the unit file and link gone, LoginItem
        // removed them itself and not through systemctl.
        deps.run = [this](const std::vector<std::string>& arguments) { commands.push_back(arguments); };
        deps.legacyUnit = legacyUnit();
        return LoginItem(std::move(deps));
    }

    void addLegacyUnit() {
        writeFile(legacyUnit(), "[Service]\nExecStart=/usr/bin/lumeno\n");
        std::filesystem::create_directories(legacyLink().parent_path());
        // create_symlink throws if the link is already there, so this can run once per fresh
        // config folder.
        std::filesystem::create_symlink(legacyUnit(), legacyLink());
    }

    std::string title() const { return menu->entry(StatusMenu::Item::loginItem).title; }

    testing::TemporaryDirectory home;
    std::shared_ptr<XdgAutostart> autostart;
    std::shared_ptr<StatusMenu> menu = std::make_shared<StatusMenu>("1.0");
    std::shared_ptr<testing::FakeWorkspace> workspace = std::make_shared<testing::FakeWorkspace>();
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> logged;
};

// The older unit is removed only when the status ends up enabled. If the user has switched the new
// entry off, the unit and its link stay and the refusal is logged as an error.
TEST_F(LoginItemTest, LaunchRegistersAndRemovesTheOlderUnitOnlyOnceInEffect) {
    struct Case {
        const char* name;
        std::string existingEntry;  // empty: none
        bool legacyUnit;
        Registration expected;
        const char* title;
        bool legacyRemoved;
        bool errorLogged;
    };
    // Matches the default executable of make(), so this entry already counts as enabled for the
    // item under test.
    const std::string ours = "[Desktop Entry]\nType=Application\nExec=\"/opt/Lumeno Test/lumeno\"\n";
    const std::vector<Case> cases = {
        {"no entry, older unit", "", true, Registration::enabled, "Opens at login", true, false},
        {"no entry, no older unit", "", false, Registration::enabled, "Opens at login", false, false},
        {"already enabled, older unit", ours, true, Registration::enabled, "Opens at login", true, false},
        {"entry of an older install", "[Desktop Entry]\nExec=/usr/bin/lumeno\n", true, Registration::enabled,
         "Opens at login", true, false},
        {"switched off (Hidden)", ours + "Hidden=true\n", true, Registration::requiresApproval,
         "Open at login needs approval — click to allow", false, true},
        {"switched off (GNOME)", ours + "X-GNOME-Autostart-enabled=false\n", false, Registration::requiresApproval,
         "Open at login needs approval — click to allow", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is built once for the whole table, so files, commands and errors of the
        // previous case have to be cleared by hand.
        std::filesystem::remove_all(config());
        commands.clear();
        logged.clear();
        if (!c.existingEntry.empty()) writeFile(entry(), c.existingEntry);
        if (c.legacyUnit) addLegacyUnit();

        LoginItem item = make();
        item.ensureLoginItem();

        EXPECT_EQ(autostart->status(), c.expected);
        EXPECT_EQ(title(), c.title);
        // Gone is expected if it was removed or never planted. For "no entry, no older unit" both
        // sides are true; for "switched off (Hidden)" the file exists and both sides are false.
        EXPECT_EQ(!std::filesystem::exists(legacyUnit()), c.legacyRemoved || !c.legacyUnit);
        // is_symlink looks at the link itself; exists() would follow it and report a dangling link
        // as absent.
        EXPECT_EQ(std::filesystem::is_symlink(legacyLink()), c.legacyUnit && !c.legacyRemoved);
        if (c.legacyRemoved) {
            ASSERT_EQ(commands.size(), 1u);
            EXPECT_EQ(commands[0], (std::vector<std::string>{"/usr/bin/systemctl", "--user", "disable", "--now",
                                                             "app.test.Lumeno.service"}));
        } else {
            EXPECT_TRUE(commands.empty());
        }
        EXPECT_EQ(!logged.empty(), c.errorLogged);
        if (c.errorLogged) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].rfind("capture: Login item registration failed: ", 0), 0u) << logged[0];
        }
        if (c.expected == Registration::requiresApproval) {
            EXPECT_EQ(readFile(entry()), c.existingEntry) << "the user's switch-off is left alone";
        }
    }
}

TEST_F(LoginItemTest, WrittenEntryStartsThisProgramQuoted) {
    // The path holds a space, `$`, `"` and `%`, each of which has a special meaning in an Exec
    // line.
    LoginItem item = make("/opt/Lumeno Test/$bin/lu\"meno%");
    item.ensureLoginItem();
    const std::string contents = readFile(entry());
    EXPECT_NE(contents.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // Two layers of escaping apply: quoting turns `$` into `\$`, and the desktop file's own string
    // rules double that backslash, giving `\\$` on disk. The quote likewise becomes `\\"`. A
    // literal `%` is written `%%`, since a single one starts a field code.
    EXPECT_NE(contents.find("\nExec=\"/opt/Lumeno Test/\\\\$bin/lu\\\\\"meno%%\"\n"), std::string::npos) << contents;
    EXPECT_EQ(autostart->status(), Registration::enabled);
    // The entry decides which program starts at login, so other accounts must not be able to write
    // to it.
    EXPECT_EQ(std::filesystem::status(entry()).permissions() & std::filesystem::perms::others_write,
              std::filesystem::perms::none);
}

TEST_F(LoginItemTest, FailedRegistrationIsLoggedAndLeavesTheOlderUnit) {
    // A plain file where the `autostart` folder belongs makes writing the entry fail. The systemd
    // folder is beside it and unaffected.
    writeFile(config() / "autostart", "not a folder");
    addLegacyUnit();
    LoginItem item = make();
    item.ensureLoginItem();
    // The title says off and not "needs approval", because there is no entry that a user could
    // have switched off.
    EXPECT_EQ(title(), "Open at login is off — click to enable");
    EXPECT_TRUE(std::filesystem::exists(legacyUnit()));
    EXPECT_TRUE(commands.empty());
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("capture: Login item registration failed: ", 0), 0u);
}

TEST_F(LoginItemTest, RepairApprovesASwitchedOffEntryAndOpensTheFolderOnlyWhenStillOff) {
    writeFile(entry(), "[Desktop Entry]\nExec=\"/opt/Lumeno Test/lumeno\"\nHidden=true\n");
    LoginItem item = make();
    item.ensureLoginItem();
    EXPECT_EQ(title(), "Open at login needs approval — click to allow");

    // Unlike ensureLoginItem(), which respects the switch-off, a repair is the user's own request
    // and turns the entry back on.
    item.repairLoginItem();
    EXPECT_EQ(title(), "Opens at login");
    EXPECT_TRUE(workspace->folders.empty());

    std::filesystem::remove_all(config());
    writeFile(config() / "autostart", "not a folder");
    item.repairLoginItem();
    EXPECT_EQ(title(), "Open at login is off — click to enable");
    // Exactly one folder, so the successful repair before added none.
    EXPECT_EQ(workspace->folders, std::vector<std::string>{(config() / "autostart").string()});
}

// With an empty executable path there is nothing an entry could start, so none is written and one
// error is logged.
TEST_F(LoginItemTest, UnknownProgramIsNeverRegistered) {
    LoginItem item = make("");
    item.ensureLoginItem();
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(title(), "Open at login is off — click to enable");
    EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace lumeno
