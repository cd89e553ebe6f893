/*
 * Tests the messages, names and trust checks of audio recovery. A frame is a four-byte length,
 * highest byte first, followed by a JSON payload; the tests feed frames to a FrameReader, check
 * the state it returns and pass its payload to the decoders. The peer tests work on real files and
 * change their owner, so the cases that expect trust need to run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "AudioRecoveryIdentity.h"
#include "AudioRecoveryPeer.h"
#include "AudioRecoveryProtocol.h"
#include "BuildSettings.h"
#include "TemporaryDirectory.h"

namespace fs = std::filesystem;
using lumeno::AudioRecoveryIdentity;
using lumeno::AudioRecoveryPeer;
using lumeno::AudioRecoveryProtocol;
using State = AudioRecoveryProtocol::FrameReader::State;

namespace {
// Builds a frame by hand, so the reader is also tested against bytes that did not come from the
// protocol's own code. A payload of 257 bytes gets the header 00 00 01 01.
std::string framed(const std::string& payload) {
    auto n = static_cast<std::uint32_t>(payload.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                       static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)} +
           payload;
}
}  // namespace

TEST(AudioRecoveryProtocol, RequestAndReplyTravelWhole) {
    AudioRecoveryProtocol::FrameReader request(AudioRecoveryProtocol::maxRequestBytes);
    auto frame = AudioRecoveryProtocol::requestFrame();
    // One byte at a time, as a slow socket may deliver it.
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
        EXPECT_EQ(request.append(frame.substr(i, 1)), State::incomplete);
    }
    // Bytes after the end of the frame must neither spoil it nor get into the payload, which still
    // has to decode.
    EXPECT_EQ(request.append(frame.substr(frame.size() - 1) + "trailing"), State::complete);
    EXPECT_TRUE(AudioRecoveryProtocol::decodeRequest(request.payload()));

    // The replies cover characters that JSON must escape, one outside ASCII, and an empty message,
    // which has to come back as empty and not as an error.
    for (const AudioRecoveryProtocol::Reply& reply :
         {AudioRecoveryProtocol::Reply{true, "Audio-service restart requested; waiting for microphone callbacks."},
          AudioRecoveryProtocol::Reply{false, "quote \" backslash \\ line\nbreak \u2026"},
          AudioRecoveryProtocol::Reply{false, ""}}) {
        AudioRecoveryProtocol::FrameReader reader(AudioRecoveryProtocol::maxReplyBytes);
        ASSERT_EQ(reader.append(AudioRecoveryProtocol::replyFrame(reply)), State::complete);
        auto decoded = AudioRecoveryProtocol::decodeReply(reader.payload());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, reply);
    }
}

TEST(AudioRecoveryProtocol, ALongReplyIsShortenedToFitOnACharacterBoundary) {
    std::string message = "Audio-service restart could not run: ";
    while (message.size() < 3 * AudioRecoveryProtocol::maxReplyBytes) message += "\u00e9\"";
    // The repeated unit is a two-byte character and a quote. The quote takes two bytes once
    // escaped, so three bytes of message need at least four in the frame, and a cut based on the
    // message length alone would come out too long.
    auto frame = AudioRecoveryProtocol::replyFrame({false, message});
    AudioRecoveryProtocol::FrameReader reader(AudioRecoveryProtocol::maxReplyBytes);
    ASSERT_EQ(reader.append(frame), State::complete);
    auto decoded = AudioRecoveryProtocol::decodeReply(reader.payload());
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->ok);
    // Without a lower bound, a reply that dropped nearly all its text would pass as well.
    EXPECT_GT(decoded->message.size(), 1000u);
    // rfind from position 0 tests for a prefix, so an ellipsis or replacement character added at
    // the cut would fail.
    EXPECT_EQ(message.rfind(decoded->message, 0), 0u);

    // Bytes that are not UTF-8 (from an error text) do not stop the reply.
    auto odd = AudioRecoveryProtocol::decodeReply(
        AudioRecoveryProtocol::replyFrame({false, "bad \xff byte"}).substr(AudioRecoveryProtocol::headerBytes));
    ASSERT_TRUE(odd);
    // Fixes just the text before the bad byte; what takes the place of that byte is left open.
    EXPECT_EQ(odd->message.rfind("bad ", 0), 0u);
}

TEST(AudioRecoveryProtocol, RefusesFramesLargerThanTheLimitFromTheHeader) {
    AudioRecoveryProtocol::FrameReader reader(AudioRecoveryProtocol::maxRequestBytes);
    // The explicit length is needed because the text starts with zero bytes, which would otherwise
    // end it at once.
    EXPECT_EQ(reader.append(std::string("\x00\x00\x01", 3)), State::incomplete);
    EXPECT_EQ(reader.append(std::string("\x01", 1)), State::tooLarge);  // 257 bytes announced
    // The refusal is final: more data does not bring the reader back to a usable state.
    EXPECT_EQ(reader.append("more"), State::tooLarge);

    AudioRecoveryProtocol::FrameReader text(AudioRecoveryProtocol::maxRequestBytes);
    // The letters "GET " read as a length give 0x47455420, over a thousand million bytes, so a
    // stray web request is refused at its first four bytes.
    EXPECT_EQ(text.append("GET / HTTP/1.1\r\n"), State::tooLarge);

    AudioRecoveryProtocol::FrameReader atLimit(AudioRecoveryProtocol::maxRequestBytes);
    // The limit itself is still allowed; it counts the payload without the header.
    EXPECT_EQ(atLimit.append(framed(std::string(AudioRecoveryProtocol::maxRequestBytes, ' '))), State::complete);

    AudioRecoveryProtocol::FrameReader empty(AudioRecoveryProtocol::maxRequestBytes);
    // A length of zero is complete with the header alone. The frame is well formed, but its empty
    // payload is not a request.
    EXPECT_EQ(empty.append(framed("")), State::complete);
    EXPECT_FALSE(AudioRecoveryProtocol::decodeRequest(empty.payload()));
}

TEST(AudioRecoveryProtocol, OnlyTheRestartRequestDecodes) {
    // Unknown extra keys are accepted, which leaves room for additions to the request. Refused are
    // another method, a value of the wrong type, JSON that is not an object, JSON that is cut off,
    // and bytes that are not JSON.
    const std::pair<std::string, bool> requests[] = {
        {R"({"method":"restart_audio"})", true},
        {R"({"method":"restart_audio","version":2})", true},
        {R"({"method":"format_disk"})", false},
        {R"({"method":5})", false},
        {R"({})", false},
        {R"(["restart_audio"])", false},
        {R"("restart_audio")", false},
        {R"({"method":"restart_audio")", false},
        {"restartAudioWithReply:", false},
        {std::string("\0\1\2", 3), false},
    };
    for (const auto& [payload, valid] : requests) {
        EXPECT_EQ(static_cast<bool>(AudioRecoveryProtocol::decodeRequest(payload)), valid) << payload;
    }
    // Types are strict: the number 1 does not pass for true, nor null for a text, and both keys
    // are required.
    const std::pair<std::string, bool> replies[] = {
        {R"({"ok":true,"message":"fine"})", true},
        {R"({"ok":1,"message":"fine"})", false},
        {R"({"ok":true})", false},
        {R"({"ok":false,"message":null})", false},
        {"", false},
    };
    for (const auto& [payload, valid] : replies) {
        EXPECT_EQ(static_cast<bool>(AudioRecoveryProtocol::decodeReply(payload)), valid) << payload;
    }
}

TEST(AudioRecoveryIdentity, NamesDeriveFromTheApplicationIdentifier) {
    // The expected names are put together here from the identifier, so a change to any suffix or
    // folder in the code under test shows up.
    const std::string service = std::string(lumeno::build::applicationIdentifier) + ".audio-recovery";
    EXPECT_EQ(AudioRecoveryIdentity::service(), service);
    EXPECT_EQ(AudioRecoveryIdentity::serviceUnit(), service + ".service");
    EXPECT_EQ(AudioRecoveryIdentity::socketUnit(), service + ".socket");
    EXPECT_EQ(AudioRecoveryIdentity::socketPath(), fs::path("/run") / service / "socket");
    // The user number becomes a folder of its own, so the attempts of two users are recorded
    // apart.
    EXPECT_EQ(AudioRecoveryIdentity::checkpoint(1000), fs::path("/var/lib") / service / "1000" / "last-attempt");
    EXPECT_TRUE(AudioRecoveryIdentity::applicationBinary().is_absolute());
    EXPECT_TRUE(AudioRecoveryIdentity::helperBinary().is_absolute());
    auto command = AudioRecoveryIdentity::restartCommand();
    // Must stop the test here, because front() on an empty command is undefined.
    ASSERT_FALSE(command.empty());
    EXPECT_TRUE(fs::path(command.front()).is_absolute());
}

TEST(AudioRecoveryPeer, TrustsOnlyARootOwnedBinaryNoOneElseCanWrite) {
    lumeno::testing::TemporaryDirectory dir;
    auto binary = dir.path() / "LumenoMac";
    std::ofstream(binary) << "#!/bin/sh\n";
    // The cases change one file in turn, and the last gives it another owner, so a case added
    // after that one would start with a foreign file.
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"0755 root", [&] { ::chmod(binary.c_str(), 0755); }},
        {"0700 root", [&] { ::chmod(binary.c_str(), 0700); }},
        {"0775 root", [&] { ::chmod(binary.c_str(), 0775); }},
        {"0757 root", [&] { ::chmod(binary.c_str(), 0757); }},
        {"0755 other owner",
         [&] {
             ::chmod(binary.c_str(), 0755);
             // A failed ASSERT leaves this lambda, not the test, so the check below still runs
             // after it.
             ASSERT_EQ(::chown(binary.c_str(), 65534, 0), 0);
         }},
    };
    // Matched to the cases by position, so both lists must be changed together. 0775 is refused
    // for its group write bit and 0757 for that of others.
    const bool trusted[] = {true, true, false, false, false};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].first);
        cases[i].second();
        EXPECT_EQ(static_cast<bool>(AudioRecoveryPeer::checkInstalledBinary(binary)), trusted[i]);
    }
    // A folder is refused although it exists, and so is a path with nothing at it.
    EXPECT_FALSE(AudioRecoveryPeer::checkInstalledBinary(dir.path()));
    EXPECT_FALSE(AudioRecoveryPeer::checkInstalledBinary(dir.path() / "missing"));
}

TEST(AudioRecoveryPeer, ThisProcessRunsItsOwnBinaryAndNotACopy) {
    auto self = fs::read_symlink("/proc/self/exe");
    // The later checks expect success, which an ordinary build folder owned by a normal user
    // cannot give.
    if (!AudioRecoveryPeer::checkInstalledBinary(self)) GTEST_SKIP() << "the test binary is not root-owned";
    EXPECT_TRUE(AudioRecoveryPeer::checkSelfRunsBinary(self));
    EXPECT_TRUE(AudioRecoveryPeer::checkRunsBinary(::getpid(), self));
    lumeno::testing::TemporaryDirectory dir;
    auto copy = dir.path() / "copy";
    // The copy has the same bytes but is another file; equal content must not be enough.
    fs::copy_file(self, copy);
    ::chmod(copy.c_str(), 0755);
    auto refused = AudioRecoveryPeer::checkSelfRunsBinary(copy);
    ASSERT_FALSE(refused);
    // Checks domain and code as well, so that a refusal for some other reason, such as a read
    // error, does not pass.
    EXPECT_EQ(refused.error().domain(), AudioRecoveryProtocol::errorDomain);
    EXPECT_EQ(refused.error().code(), AudioRecoveryProtocol::untrustedPeerCode);
}
