/*
 * Replaces the installed application folder with one unpacked from an archive, in a fixed
 * sequence: admit the version, measure the archive, unpack it, verify its signature, assess its
 * executable, then swap folders. install() starts the deadline and owns the work folder,
 * installInto() runs the steps and stops at the first failure, and swap() is where the installed
 * path is changed. The tools share deadline_ through toolLimit(), so slow early steps leave less
 * time for later ones. Both shell scripts refuse by printing a line and exiting with 1, which
 * UpdateTool turns into the error's message and code.
 */
#include "Updates/UpdateInstaller.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "AtomicFile.h"
#include "BuildSettings.h"
#include "UpdateAdmission.h"
#include "Updates/UpdateTool.h"
#include "Uuid.h"

namespace lumeno {

namespace fs = std::filesystem;

namespace {

// Codes used with this domain here: 1 for no signing key, 2 for an app folder that is unknown,
// wrongly laid out or incomplete, 4 for a version that is not newer, 5 for an archive over a
// limit.
constexpr const char* updateDomain = "LumenoUpdate";

// Counted on the steady clock, so setting the system time during an update neither extends nor
// cuts the deadline. The value means something only when compared with another from this function.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Error moveError(const std::error_code& code, const fs::path& from, const fs::path& to) {
    return Error::make(Error::posixDomain, code.value(),
                       "Cannot move " + from.filename().string() + " to " + to.string() + ": " + code.message());
}

// The signed manifest names the application and its version on its first two lines, then lists the
// SHA-256 of every regular file of the folder except the signature folder itself, sorted by path;
// nothing else (no links, devices or pipes) may be in the folder. The update build script writes the
// manifest with the same commands.
constexpr const char* verifyText = R"SH(set -u
bundle=$1
key=$2
identifier=$3
version=$4
cd "$bundle" 2>/dev/null || { echo "The downloaded app cannot be opened"; exit 1; }
signatures=Contents/_CodeSignature
if [ ! -f "$signatures/Manifest" ] || [ ! -f "$signatures/Manifest.sig" ]; then
    echo "The downloaded app is not signed"; exit 1
fi
if [ "$(ls -A "$signatures")" != "$(printf 'Manifest\nManifest.sig')" ]; then
    echo "The downloaded app has unexpected files beside its signature"; exit 1
fi
odd=$(find . ! -type f ! -type d -print | head -n 1)
if [ -n "$odd" ]; then
    echo "The downloaded app contains a link or special file: ${odd#./}"; exit 1
fi
if ! openssl pkeyutl -verify -pubin -inkey "$key" -rawin -in "$signatures/Manifest" \
        -sigfile "$signatures/Manifest.sig" >/dev/null 2>&1; then
    echo "The signature of the downloaded app is not valid"; exit 1
fi
if [ "$(sed -n 1p "$signatures/Manifest")" != "identifier $identifier" ]; then
    echo "The downloaded app is not signed for this application"; exit 1
fi
signed=$(sed -n 2p "$signatures/Manifest")
if [ "$signed" != "version $version" ]; then
    echo "The downloaded app is signed as ${signed:-no version}, not version $version"; exit 1
fi
listing=$(find . -path ./Contents/_CodeSignature -prune -o -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum --) || {
    echo "The downloaded app cannot be read"; exit 1
}
if [ "$listing" != "$(sed 1,2d "$signatures/Manifest")" ]; then
    echo "The downloaded app does not match its signed manifest"; exit 1
fi
)SH";

// Links are skipped because their own mode bits say nothing about access. The 20 header bytes
// become 40 hex digits without spaces or line ends, the form elfPattern() produces. $pattern must
// stay unquoted in the case: quoted, its ? and [23] would be compared as plain characters and no
// program would match.
constexpr const char* assessText = R"SH(set -u
bundle=$1
pattern=$2
exe="$bundle/Contents/MacOS/LumenoMac"
bad=$(find "$bundle" ! -type l \( -perm -4000 -o -perm -2000 -o -perm -0002 \) -print | head -n 1)
if [ -n "$bad" ]; then
    echo "rejected: world-writable or set-id file ${bad#"$bundle"/}"; exit 1
fi
if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    echo "rejected: LumenoMac is not an executable file"; exit 1
fi
header=$(od -An -v -tx1 -N20 "$exe" | tr -d ' \n')
case $header in
    $pattern) ;;
    *) echo "rejected: LumenoMac is not a program for this computer"; exit 1 ;;
esac
)SH";

}  // namespace

// Fills in the two file operations that the caller left empty, so swap() can call both without
// checking them.
UpdateInstaller::UpdateInstaller(Settings settings) : settings_(std::move(settings)) {
    if (!settings_.move) {
        settings_.move = [](const fs::path& from, const fs::path& to) {
            std::error_code code;
            fs::rename(from, to, code);
            return code;
        };
    }
    if (!settings_.exchange) {
        settings_.exchange = [](const fs::path& first, const fs::path& second) {
            // The exchange needs something at both paths, which is why swap() looks for the
            // installed folder before it tries this.
            if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0) {
                return std::error_code();
            }
            // An errno value in the generic category can be compared with the std::errc constants
            // that swap() tests.
            return std::error_code(errno, std::generic_category());
        };
    }
}

// Limits and tool paths keep their defaults, and move and exchange stay empty for the constructor
// to fill. An empty signing key is not an error here; ready() reports it.
Result<UpdateInstaller::Settings> UpdateInstaller::fromBuild() {
    auto bundle = runningBundle();
    if (!bundle) return bundle.error();
    Settings settings;
    settings.currentBundle = *bundle;
    settings.publicKey = build::updatePublicKey;
    settings.applicationIdentifier = build::applicationIdentifier;
    settings.currentVersion = build::clientVersion;
    return settings;
}

const char* UpdateInstaller::verifyScript() { return verifyText; }
const char* UpdateInstaller::assessScript() { return assessText; }

std::string UpdateInstaller::elfPattern() {
    // Magic, class, data; bytes 6-15 anything; type executable (2) or shared object (3); machine.
#if defined(__x86_64__)
    const char* machine = "3e00";
#elif defined(__aarch64__)
    const char* machine = "b700";
#elif defined(__riscv) && __riscv_xlen == 64
    const char* machine = "f300";
#elif defined(__i386__)
    const char* machine = "0300";
#elif defined(__arm__)
    const char* machine = "2800";
#else
#error "Name the ELF machine of this architecture"
#endif
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pattern is written for little-endian machines");
    // The pointer size of this build picks the class, so a 64-bit build refuses a 32-bit program
    // and the other way round.
    std::string elfClass = sizeof(void*) == 8 ? "02" : "01";
    // Two hex digits stand for one byte, so the 20 question marks cover the ten bytes 6 to 15. On
    // x86-64 the whole pattern is 7f454c46 02 01, the question marks, 0[23]00 and 3e00, written
    // without spaces: 40 digits for 20 bytes.
    std::string head = "7f454c46" + elfClass + "01" + std::string(20, '?');
    return head + "0[23]00" + machine;
}

Result<fs::path> UpdateInstaller::runningBundle() {
    std::error_code code;
    auto executable = fs::read_symlink("/proc/self/exe", code);
    if (code) return Error::make(Error::posixDomain, code.value(), "Cannot find the running app: " + code.message());
    // For /opt/Lumeno.app/Contents/MacOS/LumenoMac the three steps give /opt/Lumeno.app. The next
    // test checks the names MacOS and Contents; the name of the app folder itself is left free.
    auto bundle = executable.parent_path().parent_path().parent_path();
    if (executable.parent_path().filename() != "MacOS" || executable.parent_path().parent_path().filename() != "Contents") {
        return Error::make(updateDomain, 2, "Lumeno is not running from an installed app folder");
    }
    return bundle;
}

double UpdateInstaller::toolLimit() const {
    // With the default limits of 240 and 120 seconds, a tool gets 120 while 200 remain, 30 while
    // 30 remain, and 0 once the deadline has passed, which makes the watchdog kill it at once.
    return std::clamp(deadline_ - monotonicSeconds(), 0.0, settings_.toolLimit);
}

// Looks at whether the settings are filled in, not at the disk or the form of the key. A malformed
// key shows up later, when openssl fails in the verify script.
Status UpdateInstaller::ready() const {
    if (settings_.currentBundle.empty()) return Error::make(updateDomain, 2, "The installed app folder is unknown");
    if (settings_.publicKey.empty()) return Error::make(updateDomain, 1, "No update signing key is configured");
    return Ok{};
}

Status UpdateInstaller::install(const fs::path& archive, const std::string& version) {
    // The deadline and the settings are changed here without a lock, so one object must run one
    // install at a time.
    deadline_ = monotonicSeconds() + settings_.overallLimit;
    if (auto status = ready(); !status.ok()) return status;
    // The signed manifest must name this version, so an older signed build is never installed.
    if (!UpdateAdmission(settings_.currentVersion).isNewer(version)) {
        return Error::make(updateDomain, 4,
                           "Version " + version + " is not newer than the running " + settings_.currentVersion);
    }
    // The tools change folder; every path they get is absolute.
    std::error_code absolute;
    settings_.currentBundle = fs::absolute(settings_.currentBundle, absolute);
    auto archivePath = fs::absolute(archive, absolute);
    // Beside the installed folder rather than in the temporary folder: the final move must be a
    // rename on one file system, or it could not be undone.
    auto workDirectory = settings_.currentBundle.parent_path() / (".lumeno-update-" + Uuid::random().string());
    // The result is kept while the work folder is removed, so success and failure take the same
    // way out. After an exchange this removal also deletes the old application.
    auto result = installInto(workDirectory, archivePath, version);
    std::error_code ignored;
    fs::remove_all(workDirectory, ignored);
    return result;
}

Status UpdateInstaller::checkSize(const fs::path& archive) {
    // Counted from what unzip itself produces, not from the archive's own claims, and without
    // writing anything: entries from its listing, bytes from unpacking to a pipe.
    auto entries = UpdateTool::count(settings_.unzip, {"-Z1", archive.string()}, toolLimit(),
                                     settings_.maximumEntries, true);
    // A tool stopped at the limit still counts as a success, so a failed run and a count that is
    // too high need separate tests. Exactly 10000 entries pass with the default limit; 10001 do
    // not.
    if (!entries) return entries.error();
    if (*entries > settings_.maximumEntries) {
        return Error::make(updateDomain, 5,
                           "The downloaded archive holds more than " + std::to_string(settings_.maximumEntries) +
                               " files");
    }
    auto bytes = UpdateTool::count(settings_.unzip, {"-p", archive.string()}, toolLimit(),
                                   settings_.maximumUnpackedSize, false);
    if (!bytes) return bytes.error();
    if (*bytes > settings_.maximumUnpackedSize) {
        return Error::make(updateDomain, 5,
                           "The downloaded archive unpacks to more than " +
                               std::to_string(settings_.maximumUnpackedSize / (1024 * 1024)) + " MB");
    }
    return Ok{};
}

namespace {

// Nothing that was unpacked may be changed by other users, whatever modes the archive carried.
Status clearGroupAndOtherWrite(const fs::path& folder) {
    std::error_code code;
    for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
        struct stat st{};
        // chmod follows links, so changing the mode of a link would change whatever it points to,
        // perhaps outside this folder.
        if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // Mask 022 finds write permission for group or others, and 07755 removes just that: 0664
        // becomes 0644, and 04775 becomes 04755. Set-id bits survive on purpose, so that the
        // assess script still sees and refuses them.
        if ((st.st_mode & 022) != 0 && ::chmod(it->path().c_str(), st.st_mode & 07755) != 0) {
            return Error::make(Error::posixDomain, errno,
                               "Cannot change the permissions of " + it->path().filename().string());
        }
    }
    // The loop ends the same way on a read error as at the end of the folder; the code tells the
    // two apart.
    if (code) return Error::make(Error::posixDomain, code.value(), "Cannot read the downloaded app: " + code.message());
    return Ok{};
}

}  // namespace

Status UpdateInstaller::swap(const fs::path& newBundle) {
    auto current = settings_.currentBundle;
    auto previous = current.parent_path() / "Lumeno.previous.app";
    std::error_code code;
    // A folder cannot be renamed onto one that has contents, so a leftover here would block the
    // two-move fallback. symlink_status makes a link count as present even if its target is gone,
    // and remove_all deletes the link, not the target.
    if (fs::exists(fs::symlink_status(previous, code))) {
        fs::remove_all(previous, code);
        if (code) {
            return Error::make(Error::posixDomain, code.value(),
                               "Cannot remove the previous app: " + code.message());
        }
    }
    if (fs::exists(fs::symlink_status(current, code))) {
        // One step, so that at no moment is there nothing at the installed path; the old folder ends
        // up in the work folder, which goes.
        auto exchanged = settings_.exchange(newBundle, current);
        // An empty error code means success. newBundle now names the old application.
        if (!exchanged) return Ok{};
        // These three errors mean that the exchange is not available here, so two moves are tried.
        // Another error ends the swap before anything has moved.
        if (exchanged != std::errc::invalid_argument && exchanged != std::errc::function_not_supported &&
            exchanged != std::errc::not_supported) {
            return moveError(exchanged, newBundle, current);
        }
        // From here until the next move succeeds, nothing is at the installed path.
        if (auto moved = settings_.move(current, previous)) return moveError(moved, current, previous);
    }
    // Also reached directly when no application was installed; there is then no previous folder to
    // put back.
    if (auto moved = settings_.move(newBundle, current)) {
        // Undoes the first move. The error returned is that of the move that failed, not of this
        // one.
        if (fs::exists(fs::symlink_status(previous, code))) settings_.move(previous, current);
        return moveError(moved, newBundle, current);
    }
    // The new application is already in place, so a failure to delete the old one does not fail
    // the install. The next swap() tries again to remove it.
    fs::remove_all(previous, code);
    return Ok{};
}

Status UpdateInstaller::installInto(const fs::path& workDirectory, const fs::path& archive,
                                    const std::string& version) {
    // Mode 0700 keeps other users out of the folder while its contents are checked and until they
    // are swapped in.
    auto created = AtomicFile::ensureDirectory(workDirectory, 0700);
    if (!created) return created.error();
    auto unpacked = workDirectory / "unpacked";
    auto newBundle = unpacked / "Lumeno.app";

    if (auto sized = checkSize(archive); !sized) return sized;
    // Unpack into an empty folder; unzip refuses "../" and absolute names with a failing status.
    if (auto made = AtomicFile::ensureDirectory(unpacked, 0700); !made) return made.error();
    // With -n unzip keeps the first file when two entries have the same path, instead of asking
    // what to do.
    if (auto run = UpdateTool::run(settings_.unzip, {"-n", archive.string(), "-d", unpacked.string()},
                                   toolLimit());
        !run) {
        return run.error();
    }
    if (auto cleared = clearGroupAndOtherWrite(unpacked); !cleared) return cleared;
    std::error_code code;
    auto executable = fs::symlink_status(newBundle / "Contents/MacOS/LumenoMac", code);
    if (code || !fs::exists(executable)) return Error::make(updateDomain, 2, "Downloaded app is incomplete");

    auto keyFile = workDirectory / "update-key.pem";
    // openssl reads the key from a PEM file, so the bare base64 body gets its header and footer
    // lines here. The file lies beside the unpacked folder, not in it, and so does not appear in
    // the listing compared with the manifest.
    std::string pem = "-----BEGIN PUBLIC KEY-----\n" + settings_.publicKey + "\n-----END PUBLIC KEY-----\n";
    if (auto written = AtomicFile::write(keyFile, pem, 0600); !written) return written.error();
    // The word after the script text becomes $0, so the app folder arrives as $1. Without it all
    // arguments would shift by one.
    if (auto run = UpdateTool::run(settings_.shell, {"-c", verifyText, "lumeno-verify", newBundle.string(),
                                                     keyFile.string(), settings_.applicationIdentifier, version},
                                   toolLimit());
        !run) {
        return run.error();
    }
    if (auto run = UpdateTool::run(settings_.shell, {"-c", assessText, "lumeno-assess", newBundle.string(),
                                                     elfPattern()},
                                   toolLimit());
        !run) {
        return run.error();
    }
    return swap(newBundle);
}

}  // namespace lumeno
