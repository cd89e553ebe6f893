/*
 * Drives the update installer from end to end inside a temporary folder. The fixture creates a
 * signing key and an installed 1.6.1 app, and its helpers pass data along one path: makeApp builds
 * a folder, signedArchive packs and signs it, unpackedGood and rezip let a test alter the result,
 * and install runs the installer on it. A refusal is checked by its error and then by
 * expectUntouched, which compares the installed app with its starting state. The helpers share
 * fixed paths under root, so tests that loop over cases clear some of these between rounds. The
 * last tests run the assessment script and the tool runner without the fixture.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <sstream>

#include "TemporaryDirectory.h"
#include "Updates/UpdateInstaller.h"
#include "Updates/UpdateTool.h"
#include "Updates/ZipWriter.h"

namespace lumeno {
namespace {

namespace fs = std::filesystem;

// The macro has to be defined by the build as the path of the packaging script, so archives here
// are signed by the script itself.
fs::path packagingScript() {
    return LUMENO_MAKE_UPDATE_ARCHIVE;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mode is set explicitly after writing, so the umask of the test run does not affect it. The
// temporary stream is closed at the end of its statement, before the permissions change.
void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
}

// Runs a shell command line for the test's own setup; fails the test when it does.
void shell(const std::string& command) {
    // ASSERT_TRUE returns from this function only, so a caller carries on after a failed command,
    // with the failure recorded.
    auto result = UpdateTool::run("/bin/sh", {"-c", command}, 60);
    ASSERT_TRUE(result.ok()) << command << ": " << result.error().localizedDescription();
}

// Single quotes keep spaces and other shell characters in a path literal. The path itself must not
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
        // Drops the newlines at the end of the printed key. For "abc\n" the last other character
        // is at 2, so the erase starts at 3. If there is no other character, npos + 1 wraps to 0
        // and the whole string is erased.
        publicKey.erase(publicKey.find_last_not_of('\n') + 1);
        installed = root / "Applications/Lumeno.app";
        makeApp(installed, "1.6.1");
    }

    // The version file is the marker by which tests tell one app from another, since the program
    // is usually the same /bin/true. That default is a real executable of this machine; a test of
    // the program check passes something else. Files already in the bundle under other names are
    // left there.
    static void makeApp(const fs::path& bundle, const std::string& version, const fs::path& program = "/bin/true") {
        fs::create_directories(bundle / "Contents/MacOS");
        // Overwriting lets goodArchive run several times in one test, as the limits test does
        // without clearing src.
        fs::copy_file(program, bundle / "Contents/MacOS/LumenoMac", fs::copy_options::overwrite_existing);
        fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0755));
        writeFile(bundle / "Contents/Resources/version", version);
    }

    // A signed archive of the app folder `app`, made by the packaging script.
    fs::path signedArchive(const fs::path& app, const fs::path& key, const std::string& name,
                           const std::string& version = "1.6.2",
                           const std::string& identifier = "app.lumeno.LumenoMac") {
        // The output folder carries the name, so archives of the same version do not collide. For
        // "good" the result is out-good/Lumeno-1.6.2.zip, a path that the hanging tool test uses
        // again.
        auto out = root / ("out-" + name);
        // Version and identifier go into the command unquoted, so they must be free of spaces and
        // shell characters.
        shell(quoted(packagingScript()) + " archive --key " + quoted(key) + " --version " + version + " --identifier " +
              identifier + " --out " + quoted(out) + " --app " + quoted(app) + " > /dev/null");
        return out / ("Lumeno-" + version + ".zip");
    }

    // Signs with the key whose public half settings() hands to the installer, so this archive is
    // the one that installs.
    fs::path goodArchive() {
        makeApp(root / "src/Lumeno.app", "1.6.2");
        return signedArchive(root / "src/Lumeno.app", root / "key.pem", "good");
    }

    // The good archive unpacked, so that a test can change it and zip it again.
    fs::path unpackedGood() {
        auto archive = goodArchive();
        auto folder = root / "unpacked";
        fs::create_directories(folder);
        // unzip asks before it replaces a file, so a test that calls this again has to remove the
        // unpacked folder first.
        shell("cd " + quoted(folder) + " && unzip -q " + quoted(archive));
        return folder / "Lumeno.app";
    }

    // Packs the folder without signing it again. The signature folder stays as the packaging
    // script made it, so contents changed since then no longer match the manifest. ZipWriter
    // stores links and mode bits as they are on disk.
    fs::path rezip(const fs::path& bundle, const std::string& name) {
        testing::ZipWriter zip;
        zip.addTree(bundle);
        auto path = root / (name + ".zip");
        zip.write(path);
        return path;
    }

    // A valid starting point. Tests take a copy and override a tool, a limit, the key or the file
    // moves, and leave the rest as it is here.
    UpdateInstaller::Settings settings() {
        UpdateInstaller::Settings result;
        result.currentBundle = installed;
        result.publicKey = publicKey;
        result.applicationIdentifier = "app.lumeno.LumenoMac";
        result.currentVersion = "1.6.1";
        return result;
    }

    // The version is what the caller offers, which may differ from the one signed into the
    // archive.
    Status install(const fs::path& archive, const std::string& version = "1.6.2") {
        return UpdateInstaller(settings()).install(archive, version);
    }

    // The installed app is the old one, whole, with nothing left beside it.
    void expectUntouched() {
        // Old and new apps both hold a copy of /bin/true, so the version file shows which app is
        // installed, and the comparison of the program shows that it is present and undamaged.
        EXPECT_EQ(readFile(installed / "Contents/Resources/version"), "1.6.1");
        EXPECT_EQ(readFile(installed / "Contents/MacOS/LumenoMac"), readFile("/bin/true"));
        expectNoLeftovers();
    }

    void expectNoLeftovers() {
        // Working folders and a Lumeno.previous.app would sit beside the installed app, so the one
        // name allowed here is the app itself.
        for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
            EXPECT_EQ(entry.path().filename(), "Lumeno.app") << "left behind: " << entry.path();
        }
        // This is the file that the entries of the archives reaching outside try to create.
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
    // makeApp does not create a manifest, so its presence shows that the folder came out of the
    // signed archive.
    EXPECT_TRUE(fs::exists(installed / "Contents/_CodeSignature/Manifest"));
    expectNoLeftovers();
}

TEST_F(UpdateInstallerTest, RefusesBadArchivesAndLeavesTheInstalledAppWhole) {
    struct Case {
        std::string name;
        // Called inside the loop, after the shared folders are cleared, so that one case does not
        // build on the files of another.
        std::function<fs::path()> archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tampered file",
         [&] {
             auto bundle = unpackedGood();
             // The manifest and its signature stay intact, so the refusal has to come from
             // comparing the contents with the manifest.
             writeFile(bundle / "Contents/Resources/version", "1.6.2-evil");
             return rezip(bundle, "tampered");
         },
         "The downloaded app does not match its signed manifest"},
        {"added file",
         [&] {
             auto bundle = unpackedGood();
             // No listed file changes here. The manifest has to account for the whole folder, not
             // just for the files it names.
             writeFile(bundle / "Contents/MacOS/extra", "x");
             return rezip(bundle, "added");
         },
         "The downloaded app does not match its signed manifest"},
        {"other key",
         [&] {
             shell(quoted(packagingScript()) + " generate-key " + quoted(root / "other.pem") + " > /dev/null");
             makeApp(root / "src/Lumeno.app", "1.6.2");
             // The signature is well formed and matches the contents, but it was made with a key
             // that the installer was not given.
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
             fs::remove(bundle / "Contents/MacOS/LumenoMac");
             return rezip(bundle, "incomplete");
         },
         "Downloaded app is incomplete"},
        {"wrong top folder",
         [&] {
             auto bundle = unpackedGood();
             // The contents and their signature are unchanged. The installer looks for Lumeno.app
             // by name, so another top folder counts as incomplete.
             fs::rename(bundle, bundle.parent_path() / "Other.app");
             return rezip(bundle.parent_path() / "Other.app", "wrong-top");
         },
         "Downloaded app is incomplete"},
        {"link to a program outside",
         [&] {
             auto bundle = unpackedGood();
             fs::remove(bundle / "Contents/MacOS/LumenoMac");
             // The link leads to the same program that makeApp copies, so reading through it would
             // give the expected bytes. The kind of file is what gets it refused.
             fs::create_symlink("/bin/true", bundle / "Contents/MacOS/LumenoMac");
             return rezip(bundle, "link");
         },
         "The downloaded app contains a link or special file: Contents/MacOS/LumenoMac"},
        {"not a program for this machine",
         [&] {
             writeFile(root / "script", "#!/bin/sh\nexit 0\n", fs::perms(0755));
             // This one is signed with the right key, so it passes the signature check and is
             // stopped by the check of the program.
             makeApp(root / "src/Lumeno.app", "1.6.2", root / "script");
             return signedArchive(root / "src/Lumeno.app", root / "key.pem", "script");
         },
         "rejected: LumenoMac is not a program for this computer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "src");
        fs::remove_all(root / "unpacked");
        auto result = install(c.archive());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().localizedDescription(), c.message);
        // The two incomplete cases carry the fixed code 2. The others are held to the LumenoUpdate
        // domain and a code that is not zero.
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
        // The full mode with the file type bits, which is how the archive marks an entry as a
        // file, folder or link. For a link, the data is its target.
        std::uint32_t mode;
    };
    // In the link case Contents/Resources points to root, so the later entry
    // Contents/Resources/outside would land at root/outside. In the parent path, the first ".."
    // cancels Lumeno.app and the other two climb two folders above the place of unpacking.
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
        // The entry under test comes before Contents/Resources/outside, because the link must
        // already exist when a file is unpacked through it.
        zip.add(c.entry, c.data, c.mode);
        zip.add("Lumeno.app/Contents/MacOS/", "", S_IFDIR | 0755);
        zip.add("Lumeno.app/Contents/MacOS/LumenoMac", readFile("/bin/true"), S_IFREG | 0755);
        zip.add("Lumeno.app/Contents/Resources/outside", "x", S_IFREG | 0644);
        zip.write(root / "hostile.zip");
        auto result = install(root / "hostile.zip");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain(), "LumenoUpdate");
        // These archives are unsigned and would be refused for that alone. The look for
        // root/outside in here is what shows that no entry left the work folder.
        expectUntouched();
    }
}

TEST_F(UpdateInstallerTest, CorruptArchiveFailsWithTheUnpackersMessage) {
    auto good = readFile(goodArchive());
    // A zip file keeps its directory at the end, so the first half lacks it. The wording of the
    // error is the unpacker's own, hence the test asks only that there is some.
    writeFile(root / "truncated.zip", good.substr(0, good.size() / 2));
    auto result = install(root / "truncated.zip");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain(), "LumenoUpdate");
    EXPECT_NE(result.error().localizedDescription(), "");
    expectUntouched();
}

TEST_F(UpdateInstallerTest, HangingToolIsKilledAndNothingIsInstalled) {
    // The text goes to standard error first, so that it can become the error message. The
    // background sleep inherits the output and would keep it open for 300 seconds if only the
    // shell were killed and the reader waited for the end.
    writeFile(root / "hang", "#!/bin/sh\necho unpacking >&2\nsleep 300 &\nsleep 300\n", fs::perms(0755));
    auto hanging = settings();
    hanging.unzip = (root / "hang").string();
    hanging.toolLimit = 0.5;
    // The time also covers making the archive, as goodArchive runs inside the measured call. The
    // bound of 60 seconds leaves room for that and is still far below the 300 of the sleeps.
    auto started = std::chrono::steady_clock::now();
    auto result = UpdateInstaller(hanging).install(goodArchive(), "1.6.2");
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), 9);  // SIGKILL
    EXPECT_EQ(result.error().localizedDescription(), "unpacking");
    EXPECT_LT(elapsed, 60);
    expectUntouched();

    // The overall deadline bounds every tool too.
    hanging.toolLimit = 120;
    // The limit for one tool is now 120 seconds, so only the overall half second can end the run
    // early. The archive is the one made by goodArchive above.
    hanging.overallLimit = 0.5;
    EXPECT_FALSE(UpdateInstaller(hanging).install(root / "out-good/Lumeno-1.6.2.zip", "1.6.2").ok());
    expectUntouched();
}

TEST_F(UpdateInstallerTest, FailedSwapPutsThePreviousAppBack) {
    auto failing = settings();
    int moves = 0;
    failing.move = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        // The first move sets the old app aside, the second would put the new one in place and
        // fails as if the disk were full, and the third brings the old one back.
        if (++moves == 2) return std::make_error_code(std::errc::no_space_on_device);
        std::error_code code;
        fs::rename(from, to, code);
        return code;
    };
    // A file system that cannot swap two folders in one step.
    failing.exchange = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::invalid_argument); };
    auto result = UpdateInstaller(failing).install(goodArchive(), "1.6.2");
    ASSERT_FALSE(result.ok());
    // The error code of the failed move reaches the caller in the POSIX domain, not in the
    // installer's own.
    EXPECT_EQ(result.error().domain(), Error::posixDomain);
    // Three calls show that the failure was followed by a move back. Two would mean that the
    // installer stopped with the old app set aside.
    EXPECT_EQ(moves, 3);
    expectUntouched();
}

// The installed path always holds an app: the new one takes the old one's place in one step.
TEST_F(UpdateInstallerTest, TheSwapLeavesNoMomentWithoutAnApp) {
    auto watched = settings();
    std::vector<bool> present;
    watched.move = [&](const fs::path& from, const fs::path& to) -> std::error_code {
        std::error_code code;
        fs::rename(from, to, code);
        // Looks at the installed path straight after each move. The exchange keeps its default
        // here, so the swap need not go through move, but a move that does happen must leave the
        // program in place.
        present.push_back(fs::exists(installed / "Contents/MacOS/LumenoMac"));
        return code;
    };
    auto result = UpdateInstaller(watched).install(goodArchive(), "1.6.2");
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
    EXPECT_EQ(readFile(installed / "Contents/Resources/version"), "1.6.2");
    EXPECT_EQ(std::count(present.begin(), present.end(), false), 0);
    expectNoLeftovers();
}

// The signature covers the version and the application, so a signed older build cannot be passed
// off as a newer one, nor an update of another application as this one's.
TEST_F(UpdateInstallerTest, RefusesDowngradesAndRelabelledArchives) {
    struct Case {
        const char* name;
        std::string signedVersion;
        // Passed to install on its own, while signedVersion and identifier go into the signed
        // archive.
        std::string offeredVersion;
        std::string identifier;
        std::string message;
    };
    // In the first two cases the offered version is newer than 1.6.1, so the mismatch with the
    // signed one decides. In the next two both agree, so the comparison with the running version
    // decides, and an equal version does not count as newer. The last has a good version and fails
    // on the identifier.
    const std::vector<Case> cases = {
        {"older build offered as newer", "1.5.0", "9.9.9", "app.lumeno.LumenoMac",
         "The downloaded app is signed as version 1.5.0, not version 9.9.9"},
        {"newer build offered as another newer", "1.6.2", "1.6.3", "app.lumeno.LumenoMac",
         "The downloaded app is signed as version 1.6.2, not version 1.6.3"},
        {"older build", "1.5.0", "1.5.0", "app.lumeno.LumenoMac", "Version 1.5.0 is not newer than the running 1.6.1"},
        {"same build", "1.6.1", "1.6.1", "app.lumeno.LumenoMac", "Version 1.6.1 is not newer than the running 1.6.1"},
        {"another application", "1.6.2", "1.6.2", "app.lumeno.Other",
         "The downloaded app is not signed for this application"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "src");
        makeApp(root / "src/Lumeno.app", c.signedVersion);
        // The case name becomes part of the output folder, which keeps the archives of the 1.6.2
        // cases apart.
        auto archive = signedArchive(root / "src/Lumeno.app", root / "key.pem", c.name, c.signedVersion, c.identifier);
        auto result = install(archive, c.offeredVersion);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().domain(), "LumenoUpdate");
        EXPECT_EQ(result.error().localizedDescription(), c.message);
        expectUntouched();
    }
}

// Unpacked modes never let other users change the installed app.
TEST_F(UpdateInstallerTest, GroupAndWorldWriteModesAreCleared) {
    auto bundle = unpackedGood();
    // Only modes change from here on. The install still succeeds, so the manifest check does not
    // depend on them.
    fs::permissions(bundle / "Contents/Resources/version", fs::perms(0666));
    fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0775));
    fs::permissions(bundle / "Contents/Resources", fs::perms(0775));
    auto result = install(rezip(bundle, "writable"));
    ASSERT_TRUE(result.ok()) << result.error().localizedDescription();
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
        // symlink_status looks at the entry itself and would not follow a link.
        EXPECT_EQ(fs::symlink_status(entry.path()).permissions() & (fs::perms::group_write | fs::perms::others_write),
                  fs::perms::none)
            << entry.path();
    }
    // Only the write bits go: 0775 without group write is 0755, so the program can still be run.
    EXPECT_EQ(fs::status(installed / "Contents/MacOS/LumenoMac").permissions() & fs::perms::mask, fs::perms(0755));
}

// Entries and unpacked bytes are counted before anything is written, from what unzip produces rather
// than from the sizes the archive claims.
TEST_F(UpdateInstallerTest, ArchivesThatUnpackPastTheLimitsAreRefusedBeforeUnpacking) {
    // Zeros compress to almost nothing: 8 MB in an archive of a few kilobytes.
    auto bomb = [&](bool falseSizes) {
        auto bundle = unpackedGood();
        // Twice the 4 MB limit set below. The added file is not in the manifest either, so the
        // size message also shows that the limit is checked before the signature.
        writeFile(bundle / "Contents/Resources/zeros", std::string(8 * 1024 * 1024, '\0'));
        auto archive = root / (falseSizes ? "lying.zip" : "bomb.zip");
        // zip adds to an archive that already exists, so an old one has to go first.
        fs::remove(archive);
        shell("cd " + quoted(bundle.parent_path()) + " && zip -q -r -X " + quoted(archive) + " Lumeno.app");
        if (falseSizes) {
            // Every entry claims to unpack to 100 bytes, in its own header and in the directory.
            auto bytes = readFile(archive);
            auto claim = [&](const std::string& signature, std::size_t at) {
                // Patches the four bytes of the unpacked size in each header, lowest byte first,
                // so 100, 0, 0, 0 reads as 100. The size lies 22 bytes into an entry's own header
                // and 24 into its directory record, as the layout in ZipWriter::bytes shows.
                // Searching on from p + 4 steps past the signature just found.
                for (auto p = bytes.find(signature); p != std::string::npos; p = bytes.find(signature, p + 4)) {
                    bytes[p + at] = 100;
                    bytes[p + at + 1] = bytes[p + at + 2] = bytes[p + at + 3] = 0;
                }
            };
            claim(std::string("PK\x03\x04", 4), 22);
            claim(std::string("PK\x01\x02", 4), 24);
            writeFile(archive, bytes);
        }
        return archive;
    };
    auto manyFiles = [&] {
        auto bundle = unpackedGood();
        // Forty files exceed the limit of 30 by themselves, while the plain app stays within it,
        // as the last install of this test shows.
        for (int i = 0; i < 40; ++i) writeFile(bundle / "Contents/Resources" / ("f" + std::to_string(i)), "x");
        return rezip(bundle, "many");
    };
    struct Case {
        const char* name;
        std::function<fs::path()> archive;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"past the size", [&] { return bomb(false); }, "The downloaded archive unpacks to more than 4 MB"},
        {"past the size, claiming less", [&] { return bomb(true); }, "The downloaded archive unpacks to more than 4 MB"},
        {"too many entries", manyFiles, "The downloaded archive holds more than 30 files"},
    };
    // Records how unzip is asked, so that the test sees that nothing was extracted.
    writeFile(root / "unzip", "#!/bin/sh\necho \"$1\" >> " + quoted(root / "unzip-calls") + "\nexec /usr/bin/unzip \"$@\"\n",
              fs::perms(0755));
    auto limited = settings();
    limited.unzip = (root / "unzip").string();
    limited.maximumUnpackedSize = 4 * 1024 * 1024;
    limited.maximumEntries = 30;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "unpacked");
        auto archive = c.archive();
        // Drops the calls noted for the previous case. The unpacking in unpackedGood calls unzip
        // directly and is not recorded.
        fs::remove(root / "unzip-calls");
        auto result = UpdateInstaller(limited).install(archive, "1.6.2");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().localizedDescription(), c.message);
        // The option -n belongs to extracting, so a log without it means that the installer got no
        // further than examining the archive.
        EXPECT_EQ(readFile(root / "unzip-calls").find("-n"), std::string::npos) << readFile(root / "unzip-calls");
        expectUntouched();
    }
    // Within the limits the same settings install.
    fs::remove_all(root / "unpacked");
    auto result = UpdateInstaller(limited).install(goodArchive(), "1.6.2");
    EXPECT_TRUE(result.ok()) << result.error().localizedDescription();
}

TEST_F(UpdateInstallerTest, WithoutAKeyNothingIsInstalled) {
    auto noKey = settings();
    noKey.publicKey.clear();
    auto result = UpdateInstaller(noKey).install(goodArchive(), "1.6.2");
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
        // With sh -c, the word after the script becomes $0, so the bundle is $1 and the pattern is
        // $2.
        return UpdateTool::run("/bin/sh", {"-c", UpdateInstaller::assessScript(), "lumeno-assess", bundle.string(),
                                           UpdateInstaller::elfPattern()},
                               30);
    };
    fs::permissions(bundle / "Contents/MacOS/LumenoMac", fs::perms(0755));
    // The same folder passes with mode 0755, so the refusals below come from the mode alone.
    ASSERT_TRUE(assess().ok()) << assess().error().localizedDescription();
    // The leading 4 is the set-user-id bit and the leading 2 the set-group-id bit; each is tried
    // on its own.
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
    // The message is the last line of the output that is not empty, from either stream, without
    // its line ending. No output, or a line that is not valid UTF-8 such as the byte \377, gives
    // "Verification failed". The bytes \303\251 are the UTF-8 form of é and are kept.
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
        // A successful result has no error to look at.
        if (c.ok) continue;
        EXPECT_EQ(result.error().domain(), "LumenoUpdate");
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_EQ(result.error().localizedDescription(), c.message);
    }
}

TEST(UpdateTool, MissingToolFailsWithTheLaunchError) {
    auto result = UpdateTool::run("/nonexistent/tool", {}, 5);
    ASSERT_FALSE(result.ok());
    // A tool that cannot be started reports the system's errno in the POSIX domain. Exit statuses
    // of tools that did run use LumenoUpdate, so the two cannot be confused.
    EXPECT_EQ(result.error().domain(), Error::posixDomain);
    EXPECT_EQ(result.error().code(), ENOENT);
}

TEST(UpdateTool, ToolGetsAFixedEnvironmentAndNoInput) {
    // The script succeeds only if all three conditions hold. read fails at the end of input, so "!
    // read x" is true when there is nothing to read; an open but silent input would block it until
    // the limit of 10 seconds.
    EXPECT_TRUE(UpdateTool::run("/bin/sh", {"-c", "[ \"$PATH\" = /usr/bin:/bin ] && [ -z \"${HOME:-}\" ] && ! read x"},
                                10)
                    .ok());
}

}  // namespace
}  // namespace lumeno
