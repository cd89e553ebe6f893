/*
 * Builds signed update archives with the packaging script, hands them to UpdateInstaller and then
 * examines the folder around the installed app. The fixture makes a new key pair and an installed
 * 1.6.1 in a temporary folder; the tests offer a good 1.6.2, a damaged one, or a good one with a
 * setting changed. A refused update must leave the app as SetUp made it, which is also what lets
 * one table of cases share a single installed app. The last tests need no fixture: they run the
 * assessment script on a bare folder and check how UpdateTool turns exit status and output into an
 * error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>

#include "TemporaryDirectory.h"
#include "UpdateInstaller.h"
#include "UpdateTool.h"
#include "ZipWriter.h"

namespace lumeno {
namespace {

namespace fs = std::filesystem;

fs::path packagingScript() {
    return fs::path(LUMENO_SOURCE_DIR) / "Sources/LumenoMac/Packaging/make-update-archive";
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed at the end of its statement, so the bytes are written before
// the mode is set. Setting the mode explicitly makes it independent of the umask.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// Runs a shell command line for the test's own setup; fails the test when it does.
void shell(const std::string& command) {
    // A failed ASSERT returns from this helper only: the caller carries on with the failure
    // recorded. When that happens during SetUp, GoogleTest skips the test body.
    auto result = UpdateTool::run("/bin/sh", {"-c", command}, 60);
    ASSERT_TRUE(result.ok()) << command << ": " << result.error().localizedDescription();
}

// Single quotes keep spaces and dollar signs literal for the shell; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// An installed 1.6.1 and a signing key made for this test, with archives of 1.6.2 signed by it.
class UpdateInstallerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = temporary.path();
        // The script writes the private key to the path it is given and prints the public key,
        // which the redirection keeps in key.pub.
        shell(quoted(packagingScript()) + " generate-key " + quoted(root / "key.pem") + " > " +
              quoted(root / "key.pub"));
        publicKey = readFile(root / "key.pub");
        // Drops the trailing newlines: for "abc\n" the last other character is at 2, so erasing
        // starts at 3. With nothing but newlines, npos + 1 wraps to 0 and the whole string goes.
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
        installed = root / "Applications/Lumeno.app";
        makeApp(installed, "1.6.1");
    }

    // The smallest bundle the tests need: a program and a version file. /bin/true stands in as a
    // real executable that passes the program check. Only these two files are replaced when the
    // folder already exists; anything else in it stays.
    static void makeApp(const fs::path& bundle, const std::string& version, const fs::path& program = "/bin/true") {
        fs::create_directories(bundle / "Contents/MacOS");
        fs::copy_file(program, bundle / "Contents/MacOS/LumenoMac", fs::copy_options::overwrite_existing);
        fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0755));
        writeFile(bundle / "Contents/Resources/version", version);
    }

    // A signed archive of the app folder `app`, made by the packaging script.
    fs::path signedArchive(const fs::path& app, const fs::path& key, const std::string& name) {
        // Each name gets its own output folder, as the archive is called Lumeno-1.6.2.zip whatever
        // it holds. "good" gives out-good/Lumeno-1.6.2.zip, a path the hanging tool test uses
        // again.
        auto out = root / ("out-" + name);
        shell(quoted(packagingScript()) + " archive --key " + quoted(key) + " --version 1.6.2 --out " + quoted(out) +
              " --app " + quoted(app) + " > /dev/null");
        return out / "Lumeno-1.6.2.zip";
    }

    fs::path goodArchive() {
        makeApp(root / "src/Lumeno.app", "1.6.2");
        return signedArchive(root / "src/Lumeno.app", root / "key.pem", "good");
    }

    // The good archive unpacked, so that a test can change it and zip it again.
    fs::path unpackedGood() {
        auto archive = goodArchive();
        auto folder = root / "unpacked";
        fs::create_directories(folder);
        shell("cd " + quoted(folder) + " && unzip -q " + quoted(archive));
        return folder / "Lumeno.app";
    }

    // Packs the folder as it is, without signing again, so a change made after unpackedGood()
    // meets the old signature.
    fs::path rezip(const fs::path& bundle, const std::string& name) {
        testing::ZipWriter zip;
        zip.addTree(bundle);
        auto path = root / (name + ".zip");
        zip.write(path);
        return path;
    }

    // Returns a new value on each call, so a test can change one field without affecting another
    // install.
    UpdateInstaller::Settings settings() {
        UpdateInstaller::Settings result;
        result.currentBundle = installed;
        result.publicKey = publicKey;
        return result;
    }

    Status install(const fs::path& archive) { return UpdateInstaller(settings()).install(archive); }

    // The installed app is the old one, whole, with nothing left beside it.
    void expectUntouched() {
        EXPECT_EQ(readFile(installed / "Contents/Resources/version"), "1.6.1");
        // The good update carries the same program bytes, so it is the version file that tells old
        // from new; this comparison shows that the program is still whole.
        EXPECT_EQ(readFile(installed / "Contents/MacOS/LumenoMac"), readFile("/bin/true"));
        expectNoLeftovers();
    }

    void expectNoLeftovers() {
        for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
            EXPECT_EQ(entry.path().filename(), "Lumeno.app") << "left behind: " << entry.path();
        }
        // The path the escaping archives aim at, outside both the app and its parent folder.
        EXPECT_FALSE(fs::exists(root / "outside"));
    }

    testing::TemporaryDirectory temporary;
    fs::path root;
    fs::path installed;
    std::string publicKey;
};

TEST_F(UpdateInstallerTest, InstallsASignedArchiveAndRemovesThePreviousApp) {
    // A leftover from an earlier interrupted install is replaced.
    makeApp(installed.parent_path() / "Lumeno.previous.app", "1.5.0");
    auto result = install(goodArchive());
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
    EXPECT_EQ(readFile(installed / "Contents/Resources/version"), "1.6.2");
    // makeApp writes no signature, so this file can only have come from the archive.
    EXPECT_TRUE(fs::exists(installed / "Contents/_CodeSignature/Manifest"));
    expectNoLeftovers();
}

TEST_F(UpdateInstallerTest, RefusesBadArchivesAndLeavesTheInstalledAppWhole) {
    struct Case {
        std::string name;
        // A function, so that each archive is built when its turn comes, after the loop has
        // cleared the previous case's folders.
        std::function<fs::path()> archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tampered file",
         [&] {
             auto bundle = unpackedGood();
             writeFile(bundle / "Contents/Resources/version", "1.6.2-evil");
             return rezip(bundle, "tampered");
         },
         "The downloaded app does not match its signed manifest"},
        {"added file",
         [&] {
             auto bundle = unpackedGood();
             // The signed files are all intact here; the refusal has to come from a file the
             // manifest does not know.
             writeFile(bundle / "Contents/MacOS/extra", "x");
             return rezip(bundle, "added");
         },
         "The downloaded app does not match its signed manifest"},
        {"other key",
         [&] {
             // The archive is consistent in itself, but signed by a key other than the one in
             // settings().
             shell(quoted(packagingScript()) + " generate-key " + quoted(root / "other.pem") + " > /dev/null");
             makeApp(root / "src/Lumeno.app", "1.6.2");
             return signedArchive(root / "src/Lumeno.app", root / "other.pem", "other");
         },
         "The signature of the downloaded app is not valid"},
        {"unsigned",
         [&] {
             auto bundle = unpackedGood();
             fs::remove_all(bundle / "Contents/_CodeSignature");
             return rezip(bundle, "unsigned");
         },
         "The downloaded app is not signed"},
        {"incomplete",
         [&] {
             auto bundle = unpackedGood();
             // The missing program also breaks the manifest, yet the message expected is the one
             // about completeness, so that check has to come first.
             fs::remove(bundle / "Contents/MacOS/LumenoMac");
             return rezip(bundle, "incomplete");
         },
         "Downloaded app is incomplete"},
        {"wrong top folder",
         [&] {
             auto bundle = unpackedGood();
             fs::rename(bundle, bundle.parent_path() / "Other.app");
             return rezip(bundle.parent_path() / "Other.app", "wrong-top");
         },
         "Downloaded app is incomplete"},
        {"link to a program outside",
         [&] {
             auto bundle = unpackedGood();
             fs::remove(bundle / "Contents/MacOS/LumenoMac");
             fs::create_symlink("/bin/true", bundle / "Contents/MacOS/LumenoMac");
             return rezip(bundle, "link");
         },
         "The downloaded app contains a link or special file: Contents/MacOS/LumenoMac"},
        {"world-writable file",
         [&] {
             auto bundle = unpackedGood();
             // The content stays as signed; only the mode changes, from 0644 to 0666.
             fs::permissions(bundle / "Contents/Resources/version", fs::perms(0666));
             return rezip(bundle, "writable");
         },
         "rejected: world-writable or set-id file Contents/Resources/version"},
        {"not a program for this machine",
         [&] {
             // Signed with the right key, so the signature holds and only the check of the
             // program's format can refuse it.
             writeFile(root / "script", "#!/bin/sh\nexit 0\n", fs::perms(0755));
             makeApp(root / "src/Lumeno.app", "1.6.2", root / "script");
             return signedArchive(root / "src/Lumeno.app", root / "key.pem", "script");
         },
         "rejected: LumenoMac is not a program for this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise the file added by one case would still be there in the next, and unzip would
        // find its targets already present.
        fs::remove_all(root / "src");
        fs::remove_all(root / "unpacked");
        auto result = install(c.archive());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().localizedDescription(), c.message);
        // An incomplete app is reported with code 2; the other refusals must carry the update
        // domain and a code other than 0.
        if (c.message != "Downloaded app is incomplete") {
            EXPECT_EQ(result.error().domain(), "LumenoUpdate");
            EXPECT_NE(result.error().code(), 0);
        } else {
            EXPECT_EQ(result.error().code(), 2);
        }
        expectUntouched();
    }
}

TEST_F(UpdateInstallerTest, RefusesArchivesThatReachOutsideTheWorkFolder) {
    struct Case {
        const char* name;
        std::string entry;
        std::string data;
        std::uint32_t mode;
    };
    // The first entry leaves Lumeno.app and climbs two more levels: unpacked in a folder beside
    // the installed app, it would land at root/outside. For the link, the data is its target.
    const Case cases[] = {
        {"parent path", "Lumeno.app/../../../outside", "x", S_IFREG | 0644},
        {"absolute path", (root / "outside").string(), "x", S_IFREG | 0644},
        {"link out of the folder", "Lumeno.app/Contents/Resources", root.string(), S_IFLNK | 0777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ZipWriter zip;
        zip.add("Lumeno.app/", "", S_IFDIR | 0755);
        zip.add("Lumeno.app/Contents/", "", S_IFDIR | 0755);
        zip.add(c.entry, c.data, c.mode);
        zip.add("Lumeno.app/Contents/MacOS/", "", S_IFDIR | 0755);
        zip.add("Lumeno.app/Contents/MacOS/LumenoMac", readFile("/bin/true"), S_IFREG | 0755);
        // Must follow c.entry: in the third case Resources is by then a link to root, and this
        // entry would be written through it to root/outside.
        zip.add("Lumeno.app/Contents/Resources/outside", "x", S_IFREG | 0644);
        zip.write(root / "hostile.zip");
        auto result = install(root / "hostile.zip");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain(), "LumenoUpdate");
        // These archives have no signature and would be refused anyway; what counts is that
        // root/outside was not written on the way.
        expectUntouched();
    }
}

TEST_F(UpdateInstallerTest, CorruptArchiveFailsWithTheUnpackersMessage) {
    auto good = readFile(goodArchive());
    // A zip keeps its central directory at the end, so half the file has lost it.
    writeFile(root / "truncated.zip", good.substr(0, good.size() / 2));
    auto result = install(root / "truncated.zip");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), "LumenoUpdate");
    EXPECT_NE(result.error().localizedDescription(), "");
    expectUntouched();
}

TEST_F(UpdateInstallerTest, HangingToolIsKilledAndNothingIsInstalled) {
    // The background sleep inherits the output and can hold it open after the shell is killed. A
    // runner that waited for the end of output would sit there for 300 seconds.
    writeFile(root / "hang", "#!/bin/sh\necho unpacking\nsleep 300 &\nsleep 300\n", fs::perms(0755));
    auto hanging = settings();
    hanging.unzip = (root / "hang").string();
    hanging.toolLimit = 0.5;
    auto started = std::chrono::steady_clock::now();
    auto result = UpdateInstaller(hanging).install(goodArchive());
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), 9);  // SIGKILL
    EXPECT_EQ(result.error().localizedDescription(), "unpacking");
    // A loose bound, since the time includes building the archive, but far below the 300 seconds
    // of the sleeps.
    EXPECT_LT(elapsed, 60);
    expectUntouched();

    // The overall deadline bounds every tool too.
    hanging.toolLimit = 120;
    // With the tool limit raised to 120 seconds, only the overall limit can stop the script this
    // soon.
    hanging.overallLimit = 0.5;
    EXPECT_FALSE(UpdateInstaller(hanging).install(root / "out-good/Lumeno-1.6.2.zip").ok());
    expectUntouched();
}

TEST_F(UpdateInstallerTest, FailedSwapPutsThePreviousAppBack) {
    auto failing = settings();
    int moves = 0;
    failing.move = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        // Move 1 sets the installed app aside, move 2 should bring the new one in and fails, move
        // 3 puts the old one back. Hence the count of 3 below, and the error of the failed move as
        // the result.
        if (++moves == 2) return std::make_error_code(std::errc::no_space_on_device);
        std::error_code code;
        fs::rename(from, to, code);
        return code;
    };
    auto result = UpdateInstaller(failing).install(goodArchive());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), Error::posixDomain);
    EXPECT_EQ(moves, 3);
    expectUntouched();
}

TEST_F(UpdateInstallerTest, WithoutAKeyNothingIsInstalled) {
    auto noKey = settings();
    noKey.publicKey.clear();
    // The same archive installs when the key is set, so only the cleared key can be the reason for
    // the refusal.
    auto result = UpdateInstaller(noKey).install(goodArchive());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().localizedDescription(), "No update signing key is configured");
    expectUntouched();
}

// unzip never restores set-id bits, so the assessment meets them only on a folder made here.
TEST(UpdateAssessment, RefusesSetIdFiles) {
    testing::TemporaryDirectory temporary;
    auto bundle = temporary.path() / "Lumeno.app";
    fs::create_directories(bundle / "Contents/MacOS");
    fs::copy_file("/bin/true", bundle / "Contents/MacOS/LumenoMac");
    auto assess = [&] {
        // After -c and the script, sh takes the next argument as $0, so the bundle is $1 and the
        // pattern $2.
        return UpdateTool::run("/bin/sh", {"-c", UpdateInstaller::assessScript(), "lumeno-assess", bundle.string(),
                                           UpdateInstaller::elfPattern()},
                               30);
    };
    fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0755));
    // The folder has to pass with mode 0755 first; only then does a refusal below point to the
    // set-id bit.
    ASSERT_TRUE(assess().ok()) << assess().error().localizedDescription();
    for (auto mode : {04755, 02755}) {
        fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(mode));
        auto result = assess();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().localizedDescription(),
                  "rejected: world-writable or set-id file Contents/MacOS/LumenoMac");
    }
}

TEST(UpdateTool, ExitStatusAndLastLine) {
    struct Case {
        const char* script;
        bool ok;
        std::int64_t code;
        std::string message;
    };
    // The message is the last line that is not empty, from either stream, without its carriage
    // return: "one\r\n\n\n" gives "one". No output, or a last line that is not valid UTF-8 such as
    // the byte \377, gives "Verification failed", while \303\251 is a valid é.
    const Case cases[] = {
        {"exit 0", true, 0, ""},
        {"echo first; echo second >&2; exit 3", false, 3, "second"},
        {"exit 4", false, 4, "Verification failed"},
        {"printf 'one\\r\\n\\n\\n'; exit 1", false, 1, "one"},
        {"printf 'bad \\377\\n'; exit 1", false, 1, "Verification failed"},
        {"printf 'caf\\303\\251\\n'; exit 1", false, 1, "café"},
        // Far more output than a pipe holds: read while the tool runs, no deadlock.
        {"head -c 3000000 /dev/zero | tr '\\0' x; echo; echo last; exit 2", false, 2, "last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = UpdateTool::run("/bin/sh", {"-c", c.script}, 60);
        ASSERT_EQ(result.ok(), c.ok);
        if (c.ok) continue;
        EXPECT_EQ(result.error().domain(), "LumenoUpdate");
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().localizedDescription(), c.message);
    }
}

TEST(UpdateTool, MissingToolFailsWithTheLaunchError) {
    auto result = UpdateTool::run("/nonexistent/tool", {}, 5);
    ASSERT_FALSE(result.ok());
    // A tool that cannot be started reports the system's error, distinct from a tool that ran and
    // exited with a failure.
    EXPECT_EQ(result.error().domain(), Error::posixDomain);
    EXPECT_EQ(result.error().code(), ENOENT);
}

TEST(UpdateTool, ToolGetsAFixedEnvironmentAndNoInput) {
    // read fails at once at the end of input, which the ! turns into success. One chain covers all
    // three conditions, so any of them failing fails the run.
    EXPECT_TRUE(UpdateTool::run("/bin/sh", {"-c", "[ \"$PATH\" = /usr/bin:/bin ] && [ -z \"${HOME:-}\" ] && ! read x"},
                                10)
                    .ok());
}

}  // namespace
}  // namespace lumeno
