/*
 * Carries out one restart request over a Unix stream socket, with calls that block. The order is
 * connect, sendRequest, receiveReply, each only after the one before succeeded, since connect is
 * where the listener is checked to be root. The descriptor is shared through an atomic, so that
 * shutdown can reach it from another thread while a call waits.
 */
#include "AudioRecoverySocketClient.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "AudioRecoveryPeer.h"

namespace lumeno {

namespace {
Error posix(int errnoValue, const std::string& what) {
    return Error::make(Error::posixDomain, errnoValue, what + ": " + std::strerror(errnoValue));
}
}  // namespace

AudioRecoverySocketClient::AudioRecoverySocketClient(std::filesystem::path socketPath)
    : socketPath_(std::move(socketPath)) {}

AudioRecoverySocketClient::~AudioRecoverySocketClient() {
    // The descriptor is closed only here, also after a failed connect, so no other thread may
    // still be using the object.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

Status AudioRecoverySocketClient::connect() {
    auto given = socketPath_.string();
    // Only root can have put a socket there, and only root can replace it while we connect.
    auto folder = AudioRecoveryPeer::checkRootOnlyFolder(socketPath_.parent_path());
    if (!folder) {
        // A system error keeps its errno but gets a text naming the socket path; other refusals
        // pass through unchanged.
        if (folder.error().domain() == Error::posixDomain) {
            return posix(static_cast<int>(folder.error().code()), "Cannot connect to " + given);
        }
        return folder.error();
    }
    // Built on the resolved folder that was checked, not on the given path, whose symbolic links
    // could lead elsewhere by now.
    auto path = (*folder / socketPath_.filename()).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 bytes pass and 108
    // are refused.
    if (path.size() >= sizeof address.sun_path) return posix(ENAMETOOLONG, "Cannot connect to " + given);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return posix(errno, "Cannot create a socket");
    // Stored before shutDown_ is read, while shutdown() sets the flag before it reads fd_.
    // Whichever thread comes first, either this one sees the flag or the other sees the
    // descriptor.
    fd_.store(fd);
    if (shutDown_.load()) return posix(ECANCELED, "Cannot connect to " + given);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return posix(errno, "Cannot connect to " + given);
    }
    // The kernel's record of who listens: under systemd that is PID 1, which an ordinary user may not
    // inspect further; its user is what counts.
    auto peer = AudioRecoveryPeer::of(fd);
    if (!peer) return peer.error();
    if (peer->uid != 0) {
        return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::untrustedPeerCode,
                           "The audio recovery helper does not run as root.");
    }
    return Ok{};
}

Status AudioRecoverySocketClient::sendRequest() {
    auto frame = AudioRecoveryProtocol::requestFrame();
    std::size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE that could end the
        // process. A call may send only part of the frame, hence the offset.
        ssize_t n = ::send(fd_.load(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix(errno, "Cannot send the audio recovery request");
        }
        sent += static_cast<std::size_t>(n);
    }
    return Ok{};
}

Result<AudioRecoveryProtocol::Reply> AudioRecoverySocketClient::receiveReply() {
    AudioRecoveryProtocol::FrameReader reader(AudioRecoveryProtocol::maxReplyBytes);
    char buffer[1024];
    while (reader.state() == AudioRecoveryProtocol::FrameReader::State::incomplete) {
        ssize_t n = ::recv(fd_.load(), buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return posix(errno, "Cannot read the audio recovery reply");
        }
        // End of stream before a whole frame. A local shutdown() ends a waiting recv this way as
        // well, so it is reported with the same code.
        if (n == 0) {
            return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::disconnectedCode,
                               "The audio recovery helper closed the connection without a reply.");
        }
        reader.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (reader.state() == AudioRecoveryProtocol::FrameReader::State::tooLarge) {
        return Error::make(AudioRecoveryProtocol::errorDomain, AudioRecoveryProtocol::invalidMessageCode,
                           "The audio recovery reply is too large.");
    }
    return AudioRecoveryProtocol::decodeReply(reader.payload());
}

// Leaves the descriptor open: closing it here would free its number for reuse while another thread
// still calls with it.
void AudioRecoverySocketClient::shutdown() {
    shutDown_.store(true);
    int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace lumeno
