// Connects to the daemon's socket, sends one kind of message, and prints every reply frame it gets
// until the daemon closes the connection:
//   AudioRecoveryProbe SOCKET request|garbage|unknown|text|oversized|silent
// Output lines: "reply 0|1 MESSAGE", "invalid", then "closed" or "timeout".
//
//   AudioRecoveryProbe SOCKET client
// makes one request with the application's own connection, checks and all, and prints its first
// event: "reply 0|1 MESSAGE", "failed: ERROR", "invalid reply", "interrupted", "invalidated" or "no answer".
//
//   AudioRecoveryProbe SOCKET crowd
// opens many connections, prints "holding N" and keeps them, saying nothing, for 20 seconds.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../FirstEvent.h"
#include "AudioRecoveryProtocol.h"

using lumeno::AudioRecoveryProtocol;

namespace {

std::string framed(const std::string& payload) {
    std::string out(4, '\0');
    auto length = static_cast<std::uint32_t>(payload.size());
    // Highest byte first: a payload of 300 bytes gets the header 00 00 01 2C.
    for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    return out + payload;
}

std::string message(const std::string& mode) {
    if (mode == "request") return AudioRecoveryProtocol::requestFrame();
    if (mode == "garbage") return framed("\x01\x02 not json");
    if (mode == "unknown") return framed(R"({"method":"format_disk"})");
    // Sent without a header, so its first four bytes, "GET ", read as a big-endian length of
    // 1195725856.
    if (mode == "text") return "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (mode == "oversized") {
        // Well-formed JSON with the known method, 1039 bytes long, so its size is what sets it
        // apart from an ordinary request.
        return framed(R"({"method":"restart_audio","padding":")" + std::string(1000, 'x') + "\"}");
    }
    // Covers `silent` and any unknown mode: `main` sends nothing for an empty message and goes
    // straight to waiting.
    return "";
}

int client(const char* socket) {
    const auto text = lumeno::testing::firstEvent(socket, [](bool ok, const std::string& message) {
        return std::string("reply ") + (ok ? "1 " : "0 ") + message;
    });
    std::printf("%s\n", text.c_str());
    return 0;
}

int crowd(const char* socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket, sizeof address.sun_path - 1);
    // The descriptors are never closed here, so the connections stay open until the process ends.
    std::vector<int> held;
    for (int i = 0; i < 100; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::printf("cannot connect: %s\n", std::strerror(errno));
            return 1;
        }
        held.push_back(fd);
    }
    std::printf("holding %zu\n", held.size());
    // Output to a file or pipe is buffered, and without the flush the line would appear only after
    // the sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: AudioRecoveryProbe SOCKET MODE\n", stderr);
        return 64;
    }
    if (std::strcmp(argv[2], "client") == 0) return client(argv[1]);
    if (std::strcmp(argv[2], "crowd") == 0) return crowd(argv[1]);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::printf("cannot connect: %s\n", std::strerror(errno));
        return 1;
    }
    auto out = message(argv[2]);
    // MSG_NOSIGNAL turns a connection the daemon has already closed into an error return, where
    // SIGPIPE would end the probe without a message. A partial send counts as a failure too.
    if (!out.empty() && ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
        std::printf("cannot send: %s\n", std::strerror(errno));
        return 1;
    }

    std::string pending;
    // One deadline for the whole exchange: replies that arrive do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            std::puts("timeout");
            break;
        }
        char buffer[512];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // The end of the stream and a receive error both print "closed".
        if (n <= 0) {
            std::puts("closed");
            break;
        }
        // A frame may be split over several reads, or several may come in one, so the bytes gather
        // here until a whole frame can be taken off the front.
        pending.append(buffer, static_cast<std::size_t>(n));
        // Every whole frame in what arrived so far.
        while (!pending.empty()) {
            // A new reader each time, because `pending` still holds the frame from its first byte.
            // One that had already taken in part of it would see those bytes twice.
            AudioRecoveryProtocol::FrameReader one(AudioRecoveryProtocol::maxReplyBytes);
            auto state = one.append(pending);
            if (state == AudioRecoveryProtocol::FrameReader::State::incomplete) break;
            // Without a usable length there is no telling where the next frame starts, so
            // everything gathered is dropped. The probe then reads on until the connection closes
            // or time runs out.
            if (state == AudioRecoveryProtocol::FrameReader::State::tooLarge) {
                std::puts("invalid");
                pending.clear();
                break;
            }
            // Takes off the header and this payload only, leaving the start of a following frame.
            // It happens before decoding, so a reply that cannot be decoded is still consumed and
            // the loop moves on.
            pending.erase(0, AudioRecoveryProtocol::headerBytes + one.payload().size());
            auto reply = AudioRecoveryProtocol::decodeReply(one.payload());
            if (reply) {
                std::printf("reply %d %s\n", reply->ok ? 1 : 0, reply->message.c_str());
            } else {
                std::puts("invalid");
            }
        }
        // Lets a reader of the output see these replies while the probe is still waiting.
        std::fflush(stdout);
    }
    ::close(fd);
    // A timeout also exits with 0; the last printed line tells it from a closed connection.
    return 0;
}
