/*
 * Exercises the on-disk store that keeps recent audio as a series of WAV segments. Tests append
 * PCM, then read the folder back with their own header parser, so the files are judged by their
 * bytes and not by what the store reports. Segment names sort by time, which lets a test join the
 * files in name order and compare them with everything appended. Most tests use tiny segments and
 * a simulated clock, and move it forward between segments so that the names differ in time. Limits
 * on file size and missing folders provoke the failures.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "FileSizeLimit.h"
#include "RecoveryAudio.h"
#include "SimulatedTime.h"
#include "TemporaryDirectory.h"

using namespace lumeno;
using lumeno::testing::SimulatedTime;
using lumeno::testing::FileSizeLimit;
using lumeno::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& contents) {
    // The stream is a temporary that closes at the end of the statement, so the contents can be
    // read back as soon as this returns.
    std::ofstream(path, std::ios::binary) << contents;
}

std::uint32_t u32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    // WAV numbers are little-endian, so the loop starts at the highest byte: C0 5D 00 00 becomes
    // 0x5DC0, which is 24000. The cast keeps bytes from 0x80 up from being sign-extended into the
    // higher bits. The caller must make sure that four bytes exist at this offset.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t u16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Checks every header field and that the file holds exactly the PCM the header announces;
// returns that PCM.
std::string expectCompleteWav(const fs::path& path) {
    std::string file = readFile(path);
    EXPECT_GE(file.size(), 44u) << path;
    // EXPECT does not stop the function, and the header reads below would run past the end of a
    // shorter file.
    if (file.size() < 44) return {};
    std::uint32_t length = u32(file, 40);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8-byte preamble, so it is the 44-byte header less 8, plus
    // the PCM length.
    EXPECT_EQ(u32(file, 4), length + 36);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(file, 16), 16u);
    EXPECT_EQ(u16(file, 20), 1);
    EXPECT_EQ(u16(file, 22), 1);
    EXPECT_EQ(u32(file, 24), 24000u);
    // Bytes per second: 24000 mono samples of 2 bytes each.
    EXPECT_EQ(u32(file, 28), 48000u);
    EXPECT_EQ(u16(file, 32), 2);
    EXPECT_EQ(u16(file, 34), 16);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(file.size(), 44u + length) << path;
    return file.substr(44);
}

std::vector<std::string> wavNames(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        // The extension is compared with its case, and a file named just ".wav" has none.
        // symlink_status does not follow links, so a link to a regular file is left out.
        if (entry.path().extension() == ".wav" && fs::is_regular_file(entry.symlink_status())) names.push_back(entry.path().filename());
    }
    // Directory order is unspecified. Sorting puts the segments in time order, which the tests
    // rely on when they index or join them.
    std::sort(names.begin(), names.end());
    return names;
}

// Audio whose bytes differ from chunk to chunk, so a gap, repeat or reorder shows.
std::string pcm(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The seed shifts the starting value: seed 1 begins 131, 138, 145 and seed 2 begins 6, 13, 20.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + seed * 131) & 0xFF);
    return bytes;
}

mode_t modeOf(const fs::path& path) {
    struct stat st{};
    // If stat fails, the zeroed structure makes this return 0 besides recording the failure.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

void setModificationTime(const fs::path& path, double seconds) {
    timespec times[2];
    // Entry 0 is the access time and entry 1 the modification time. Both are set, in whole
    // seconds.
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// File ages are read from the file system, so the simulated wall clock starts at the real time.
std::shared_ptr<SimulatedTime> alignedTime() { return SimulatedTime::create(1000.0, SystemClock::shared().now()); }

std::unique_ptr<RecoveryAudio> makeStore(const fs::path& dir, const Clock& clock, std::int64_t maxFiles = 30,
                                         std::int64_t segmentBytes = 1000) {
    // Segments default to 1000 bytes here so that a few small appends cross a boundary. A failure
    // is recorded and gives null, so callers that go on to use the store should assert on it
    // first.
    auto store = RecoveryAudio::create(dir, maxFiles, segmentBytes, clock);
    EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().localizedDescription());
    return store.ok() ? std::move(store.value()) : nullptr;
}

void expectRecoveryError(const Status& status, std::int64_t code) {
    // ASSERT leaves only this helper, which keeps error() from being read on a success. The
    // calling test carries on.
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().domain(), "LumenoRecovery");
    EXPECT_EQ(status.error().code(), code);
}

// Runs sox's `soxi` with one option on `path` and returns its trimmed output; nothing when it
// fails. Spawned without a shell, so no path needs quoting.
std::optional<std::string> soxi(const char* option, const fs::path& path) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, and the child drops the read
    // end, which it does not need.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::string file = path.string();
    char* argv[] = {const_cast<char*>("soxi"), const_cast<char*>(option), file.data(), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, "soxi", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[256];
    // Reading ends only when no process holds the write end any more, which is why the parent
    // closes its own copy first; otherwise this would wait forever. Draining the pipe before
    // waitpid also means the child cannot block on a full pipe while the parent waits for it.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    // Checked only now, so that both pipe ends are closed on this path too. With no child there is
    // no writer, and the read above ended at once.
    if (spawned != 0) return std::nullopt;
    int status = 0;
    // Waiting also reaps the child. A signal or a nonzero exit code counts as failure, whatever
    // was printed.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
    return output;
}

}  // namespace

TEST(RecoveryAudio, RejectsInvalidConfigurationBeforeTouchingTheDisk) {
    struct Case {
        std::int64_t maxFiles;
        std::int64_t segmentBytes;
    };
    // Each row breaks one rule or more: no files, a size of zero or below, or an odd size that
    // would split a 16-bit sample. The last size is even, but adding the 36 header bytes gives
    // 4294967296, exactly 2^32.
    const Case cases[] = {{0, 2880000}, {-1, 2880000}, {30, 0}, {30, -2}, {30, 2879999}, {30, 1},
                          {30, 4294967260}};  // the RIFF size would not fit 32 bits
    TemporaryDirectory temp;
    auto time = SimulatedTime::create();
    for (const auto& c : cases) {
        auto dir = temp.path() / "Recovery Audio";
        auto store = RecoveryAudio::create(dir, c.maxFiles, c.segmentBytes, *time);
        ASSERT_FALSE(store.ok()) << c.maxFiles << " " << c.segmentBytes;
        EXPECT_EQ(store.error().domain(), "LumenoRecovery");
        EXPECT_EQ(store.error().code(), 1);
        EXPECT_EQ(store.error().localizedDescription(),
                  "Invalid recovery audio settings: at least 1 file and a positive, even segment size below 4 GiB "
                  "are required.");
        EXPECT_FALSE(fs::exists(dir));
    }
    // The smallest valid settings: one file holding one 2-byte sample.
    EXPECT_TRUE(RecoveryAudio::create(temp.path() / "small", 1, 2, *time).ok());
}

TEST(RecoveryAudio, CreatesFoldersAndFilesForTheOwnerOnly) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    // The umask belongs to the whole process, so the previous value is kept and put back below.
    mode_t previousMask = ::umask(0);  // a permissive umask must not widen anything
    auto nested = temp.path() / "Library/Application Support/Lumeno/Recovery Audio";
    auto store = makeStore(nested, *time);
    ASSERT_TRUE(store);
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(temp.path() / "Library"), 0700u);
    EXPECT_FALSE(store->hasOpenSegment());
    EXPECT_TRUE(wavNames(nested).empty());
    ASSERT_TRUE(store->append(pcm(10, 1)).ok());
    ::umask(0077);
    time->advance(1);
    // The first segment holds 10 bytes and takes 990 of these, and the last 10 open the second
    // one. The two files are therefore created under different umasks.
    ASSERT_TRUE(store->append(pcm(1000, 2)).ok());  // fills the first segment, starts a second
    ::umask(previousMask);
    auto names = wavNames(nested);
    ASSERT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_EQ(modeOf(nested / name), 0600u) << name;

    // An existing folder that others could read is narrowed again.
    auto existing = temp.path() / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    ASSERT_TRUE(makeStore(existing, *time));
    EXPECT_EQ(modeOf(existing), 0700u);
}

TEST(RecoveryAudio, FolderThatCannotBeCreatedIsAClearError) {
    TemporaryDirectory temp;
    auto time = SimulatedTime::create();
    writeFile(temp.path() / "file", "not a folder");
    // Once a parent of the folder is a regular file, and once the folder path itself is.
    for (const auto& dir : {temp.path() / "file" / "Recovery Audio", temp.path() / "file"}) {
        auto store = RecoveryAudio::create(dir, 30, 2880000, *time);
        ASSERT_FALSE(store.ok()) << dir;
        EXPECT_EQ(store.error().domain(), Error::posixDomain);
        EXPECT_EQ(store.error().code(), ENOTDIR);
    }
    EXPECT_EQ(readFile(temp.path() / "file"), "not a folder");
}

TEST(RecoveryAudio, DefaultFolderIsUnderHome) {
    TemporaryDirectory temp;
    const char* saved = std::getenv("HOME");
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::setenv("HOME", temp.path().c_str(), 1);
    // HOME is restored before any assertion, so a failure cannot leave later tests with a folder
    // that has been deleted.
    auto dir = RecoveryAudio::defaultDirectory();
    if (previous) {
        ::setenv("HOME", previous->c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, temp.path() / "Library" / "Application Support" / "Lumeno" / "Recovery Audio");
}

TEST(RecoveryAudio, SegmentNamesSortInTimeOrder) {
    auto uuid = *Uuid::parse("0F2E9A5C-1B7D-4E3A-9C1F-2A3B4C5D6E7F");
    EXPECT_EQ(RecoveryAudio::segmentName(1741356309.250123, uuid),
              "00000001741356309.250123-0F2E9A5C-1B7D-4E3A-9C1F-2A3B4C5D6E7F.wav");
    // The seconds are zero-padded to 17 digits because names are compared as text. Unpadded,
    // "999999999" would sort after "1000000000" since 9 is greater than 1.
    EXPECT_LT(RecoveryAudio::segmentName(999999999.5, uuid), RecoveryAudio::segmentName(1000000000.25, uuid));

    TemporaryDirectory temp;
    auto time = SimulatedTime::create(1000.0, 1741356309.25);
    auto store = makeStore(temp.path(), *time);
    ASSERT_TRUE(store->append(pcm(4, 0)).ok());
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(00000001741356309\.250000-[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\.wav)")))
        << names[0];
}

TEST(RecoveryAudio, EmptyAndOddAppendsWriteNothing) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time);
    EXPECT_TRUE(store->append(std::string()).ok());
    // An empty append succeeds without creating a file; a segment is opened only once there is
    // audio to put in it.
    EXPECT_FALSE(store->hasOpenSegment());
    auto odd = store->append(pcm(3, 0));
    expectRecoveryError(odd, 3);
    EXPECT_EQ(odd.error().localizedDescription(),
              "Recovery audio data has an odd number of bytes; audio must be whole 16-bit samples.");
    EXPECT_TRUE(wavNames(temp.path()).empty());

    // An odd chunk after good audio leaves the open segment as it was.
    ASSERT_TRUE(store->append(pcm(6, 1)).ok());
    expectRecoveryError(store->append(pcm(5, 2)), 3);
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(expectCompleteWav(temp.path() / names[0]), pcm(6, 1));
    // The count covers the PCM of the open segment, without the 44 header bytes.
    EXPECT_EQ(store->bytes(), 6);
}

TEST(RecoveryAudio, ChunkSpanningTwoMinuteSegmentsContinuesWithoutGap) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time, RecoveryAudio::defaultMaxFiles, RecoveryAudio::defaultSegmentBytes);
    // At 48000 bytes per second a default segment holds 60 seconds, and the extra 960 bytes are 20
    // milliseconds that must land in a second file.
    std::string audio = pcm(2880000 + 960, 3);
    ASSERT_TRUE(store->append(audio).ok());
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 2u);
    // Both segments were started at the same simulated instant, so tell them apart by size.
    if (fs::file_size(temp.path() / names[0]) < fs::file_size(temp.path() / names[1])) std::swap(names[0], names[1]);
    std::string first = readFile(temp.path() / names[0]);
    EXPECT_EQ(u32(first, 40), 2880000u);
    EXPECT_EQ(u32(first, 4), 2880036u);
    std::string stored = expectCompleteWav(temp.path() / names[0]) + expectCompleteWav(temp.path() / names[1]);
    // Compared with == inside EXPECT_TRUE so that a failure prints the short message instead of
    // almost 3 MB of bytes.
    EXPECT_TRUE(stored == audio) << "the audio differs from what was appended";
    EXPECT_TRUE(store->hasOpenSegment());
    EXPECT_EQ(store->bytes(), 960);
}

TEST(RecoveryAudio, EveryAppendLeavesCompleteWavFilesHoldingAllAudio) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time, 30, 1000);
    // Sizes that end segments mid-chunk and exactly at a chunk's end, and that finish one segment
    // and fill the next.
    const std::size_t sizes[] = {2, 998, 1000, 400, 600, 300, 1700, 200, 1000, 4};
    // Index 6 shows the rule: segment 4 holds 300 bytes, so the 1700-byte chunk adds 700 to fill
    // it and the other 1000 fill segment 5. A segment that is exactly full is closed at once, and
    // the next file appears only with more audio, so nothing is open then.
    const std::size_t segmentsAfter[] = {1, 1, 2, 3, 3, 4, 5, 6, 7, 7};
    const bool openAfter[] = {true, false, false, true, false, true, false, true, true, true};
    std::string all;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        time->advance(1);  // later segments get later names
        std::string chunk = pcm(sizes[i], static_cast<unsigned>(i));
        ASSERT_TRUE(store->append(chunk).ok()) << i;
        all += chunk;
        auto names = wavNames(temp.path());
        EXPECT_EQ(names.size(), segmentsAfter[i]) << i;
        EXPECT_EQ(store->hasOpenSegment(), openAfter[i]) << i;
        std::string stored;
        for (std::size_t n = 0; n < names.size(); ++n) {
            std::string data = expectCompleteWav(temp.path() / names[n]);
            // Only the newest segment may be short.
            if (n + 1 < names.size()) {
                EXPECT_EQ(data.size(), 1000u) << "segment " << n << " after " << i;
            }
            stored += data;
        }
        EXPECT_EQ(stored, all) << i;
    }
}

TEST(RecoveryAudio, ReopenedFolderKeepsEarlierSegmentsAndStartsANewOne) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    {
        auto store = makeStore(temp.path(), *time);
        ASSERT_TRUE(store->append(pcm(300, 1)).ok());
        ASSERT_TRUE(store->close().ok());
        // Closing ends the segment, not the store: the next append starts another file, which
        // needs a later name.
        time->advance(1);
        ASSERT_TRUE(store->append(pcm(200, 2)).ok());
        // Released without close: the partial segment stays a complete file.
    }
    time->advance(1);
    auto store = makeStore(temp.path(), *time);
    EXPECT_FALSE(store->hasOpenSegment());
    auto before = wavNames(temp.path());
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(expectCompleteWav(temp.path() / before[0]), pcm(300, 1));
    EXPECT_EQ(expectCompleteWav(temp.path() / before[1]), pcm(200, 2));
    ASSERT_TRUE(store->append(pcm(100, 3)).ok());
    auto after = wavNames(temp.path());
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(expectCompleteWav(temp.path() / after[2]), pcm(100, 3));
    // The new store must not continue the partial segment left by the earlier one, even though it
    // had room for 800 more bytes.
    EXPECT_EQ(expectCompleteWav(temp.path() / after[1]), pcm(200, 2));
}

TEST(RecoveryAudio, CreationPrunesTheOldestSurplusAndLeavesOtherFilesAlone) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    const auto& dir = temp.path();
    std::vector<std::string> segments;
    for (int i = 0; i < 30; ++i) {
        // The names lie one second apart, so the random identifiers have no say in the order. The
        // files themselves were written just now, so only the count can make them surplus.
        segments.push_back(RecoveryAudio::segmentName(time->now() - 100 + i, Uuid::random()));
        writeFile(dir / segments.back(), pcm(8, static_cast<unsigned>(i)));
    }
    segments.push_back("zz-not-really-audio.wav");  // corrupt, but a ".wav": counted like any segment
    writeFile(dir / segments.back(), "garbage");
    // None of these has the exact extension ".wav": the case differs, the dot is missing, the name
    // is only the dot part, or something follows.
    const std::vector<std::string> foreign = {"notes.txt", "song.WAV", "wav", ".wav", "a.wav.bak"};
    for (const auto& name : foreign) writeFile(dir / name, name);
    fs::create_directory(dir / "folder.wav");
    writeFile(dir / "folder.wav" / "inside.wav", "x");
    writeFile(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link.wav");

    auto store = makeStore(dir, *time);
    ASSERT_TRUE(store);
    // There are 31 segments and the limit is 30, so just the first name goes. The corrupt file
    // stays because "z" sorts after the digits.
    std::vector<std::string> expected(segments.begin() + 1, segments.end());
    EXPECT_EQ(wavNames(dir), expected);
    for (const auto& name : foreign) EXPECT_EQ(readFile(dir / name), name);
    EXPECT_EQ(readFile(dir / "folder.wav" / "inside.wav"), "x");
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
    EXPECT_EQ(readFile(dir / "target"), "kept");
}

TEST(RecoveryAudio, NewSegmentPrunesSurplusButNeverItself) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time, 3, 100);
    std::vector<std::string> created;
    for (unsigned i = 0; i < 5; ++i) {
        time->advance(1);
        ASSERT_TRUE(store->append(pcm(100, i)).ok());
        // Each append fills one segment, and the clock has moved on, so the newest file is the
        // last name.
        created.push_back(wavNames(temp.path()).back());
    }
    EXPECT_EQ(wavNames(temp.path()), std::vector<std::string>(created.end() - 3, created.end()));

    // A wall clock set back a day gives the next segment a name that sorts first; pruning still
    // removes the oldest others and keeps the segment being written.
    time->shiftWallClock(-86400);
    // This makes four files for a limit of three. By name alone the new one would go first;
    // instead created[2] is removed, the oldest of the others.
    ASSERT_TRUE(store->append(pcm(50, 9)).ok());
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(expectCompleteWav(temp.path() / names[0]), pcm(50, 9));
    EXPECT_EQ(names[1], created[3]);
    EXPECT_EQ(names[2], created[4]);
}

TEST(RecoveryAudio, PrunesSegmentsOlderThanThirtyMinutes) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    const auto& dir = temp.path();
    auto old = RecoveryAudio::segmentName(time->now() - 31 * 60, Uuid::random());
    auto recent = RecoveryAudio::segmentName(time->now() - 29 * 60, Uuid::random());
    writeFile(dir / old, pcm(8, 1));
    writeFile(dir / recent, pcm(8, 2));
    writeFile(dir / "old.txt", "other");
    // The age comes from the file's modification time, so a matching name alone would leave the
    // file looking new.
    setModificationTime(dir / old, time->now() - 31 * 60);
    setModificationTime(dir / recent, time->now() - 29 * 60);
    setModificationTime(dir / "old.txt", time->now() - 86400);

    auto store = makeStore(dir, *time);
    EXPECT_EQ(wavNames(dir), std::vector<std::string>{recent});
    EXPECT_TRUE(fs::exists(dir / "old.txt"));

    // Files age between prunes and go when the next segment starts.
    ASSERT_TRUE(store->append(pcm(10, 3)).ok());  // recent is 29 minutes old and stays
    EXPECT_EQ(wavNames(dir).size(), 2u);
    // The recent file is now 31 minutes old by the simulated clock.
    time->advance(2 * 60);
    ASSERT_TRUE(store->append(pcm(10, 4)).ok());  // same segment: no pruning
    EXPECT_TRUE(fs::exists(dir / recent));
    // The open segment holds 20 bytes, so 980 of these fill it and the last 10 start the next one,
    // which sets off the pruning.
    ASSERT_TRUE(store->append(pcm(990, 5)).ok());  // fills the segment and starts the next
    auto names = wavNames(dir);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_FALSE(fs::exists(dir / recent));
    EXPECT_EQ(expectCompleteWav(dir / names[0]), pcm(10, 3) + pcm(10, 4) + pcm(990, 5).substr(0, 980));
    EXPECT_EQ(expectCompleteWav(dir / names[1]), pcm(990, 5).substr(980));
}

TEST(RecoveryAudio, SegmentThatCannotBeCreatedIsErrorTwoAndTheStoreRecovers) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto dir = temp.path() / "Recovery Audio";
    auto store = makeStore(dir, *time);
    // The folder vanishes under a live store. The next append has to report this, with the
    // system's ENOENT kept as the underlying error.
    fs::remove_all(dir);
    auto failed = store->append(pcm(10, 1));
    expectRecoveryError(failed, 2);
    EXPECT_EQ(failed.error().localizedDescription(), "Could not create a new recovery audio file.");
    ASSERT_NE(failed.error().underlying(), nullptr);
    EXPECT_EQ(failed.error().underlying()->domain(), Error::posixDomain);
    EXPECT_EQ(failed.error().underlying()->code(), ENOENT);
    EXPECT_FALSE(store->hasOpenSegment());

    fs::create_directory(dir);
    ASSERT_TRUE(store->append(pcm(10, 2)).ok());
    auto names = wavNames(dir);
    ASSERT_EQ(names.size(), 1u);
    // The chunk from the failed append is not kept for later; only the new audio is in the file.
    EXPECT_EQ(expectCompleteWav(dir / names[0]), pcm(10, 2));
}

TEST(RecoveryAudio, HeaderThatCannotBeWrittenLeavesNoHalfFile) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time);
    {
        // 20 bytes are less than the 44-byte header, so the file can be created but not completed.
        // It must then be removed, or a broken WAV would stay in the folder.
        FileSizeLimit limit(20);
        expectRecoveryError(store->append(pcm(10, 1)), 2);
    }
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_TRUE(store->append(pcm(10, 2)).ok());
}

TEST(RecoveryAudio, FailedDiskWriteKeepsTheSamplesThatReachedTheDisk) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time, 30, 100000);
    std::string chunk = pcm(2000, 1);
    {
        // The header and 1001 bytes of audio fit. The odd last byte is half a sample and is
        // dropped, which leaves 1000 bytes and a header that says so.
        FileSizeLimit limit(44 + 1001);  // the write stops mid-sample
        auto failed = store->append(chunk);
        ASSERT_FALSE(failed.ok());
        // Unlike a segment that cannot be created, a failed audio write comes back as the plain
        // system error.
        EXPECT_EQ(failed.error().domain(), Error::posixDomain);
        EXPECT_EQ(failed.error().code(), EFBIG);
    }
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(expectCompleteWav(temp.path() / names[0]), chunk.substr(0, 1000));
    EXPECT_EQ(store->bytes(), 1000);

    // Once the disk has room again, audio continues right after what was kept.
    ASSERT_TRUE(store->append(pcm(20, 2)).ok());
    // The new audio goes into the same file. Had the write position stayed behind the stray byte,
    // every later sample would be shifted by one.
    EXPECT_EQ(expectCompleteWav(temp.path() / names[0]), chunk.substr(0, 1000) + pcm(20, 2));
}

TEST(RecoveryAudio, CloseFinishesTheOpenSegmentAndIsSafeToRepeat) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time);
    // Closing with nothing open, before the first append or a second time, succeeds and does
    // nothing.
    EXPECT_TRUE(store->close().ok());
    ASSERT_TRUE(store->append(pcm(40, 1)).ok());
    EXPECT_TRUE(store->close().ok());
    EXPECT_FALSE(store->hasOpenSegment());
    EXPECT_TRUE(store->close().ok());
    time->advance(1);
    ASSERT_TRUE(store->append(pcm(40, 2)).ok());
    auto names = wavNames(temp.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(expectCompleteWav(temp.path() / names[0]), pcm(40, 1));
    EXPECT_EQ(expectCompleteWav(temp.path() / names[1]), pcm(40, 2));
}

// A real WAV reader agrees with the header after every append, including a segment split mid-chunk.
TEST(RecoveryAudio, SoxReadsEverySegmentAfterEveryAppend) {
    TemporaryDirectory temp;
    auto time = alignedTime();
    auto store = makeStore(temp.path(), *time, 30, 4800);
    for (unsigned i = 0; i < 4; ++i) {
        time->advance(1);
        // The third append is the one that splits: 4080 bytes are already in the 4800-byte
        // segment, so it takes 720 and the other 1320 open a second file.
        ASSERT_TRUE(store->append(pcm(2040, i)).ok()) << i;
        auto names = wavNames(temp.path());
        ASSERT_FALSE(names.empty());
        std::int64_t total = 0;
        for (std::size_t n = 0; n < names.size(); ++n) {
            auto path = temp.path() / names[n];
            // The sample count is worked out from the file size alone, so it checks the header
            // that soxi reads instead of repeating it.
            auto samples = static_cast<std::int64_t>(fs::file_size(path) - 44) / 2;
            total += samples * 2;
            // An assertion, so that a missing sox or an unreadable file stops the test at once
            // instead of failing each check below.
            ASSERT_EQ(soxi("-r", path), "24000") << "sox cannot read " << path;
            EXPECT_EQ(soxi("-c", path), "1") << path;
            EXPECT_EQ(soxi("-b", path), "16") << path;
            EXPECT_EQ(soxi("-e", path), "Signed Integer PCM") << path;
            EXPECT_EQ(soxi("-s", path), std::to_string(samples)) << path;
            if (n + 1 < names.size()) {
                EXPECT_EQ(samples, 2400) << path;
            }
        }
        // The segments together must hold everything so far: 2040 bytes after the first append and
        // 8160 after the fourth.
        EXPECT_EQ(total, 2040 * static_cast<std::int64_t>(i + 1)) << i;
    }
}
