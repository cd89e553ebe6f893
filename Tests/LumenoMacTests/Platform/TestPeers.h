#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TemporaryDirectory.h"

class QTcpServer;
class QWebSocketServer;

namespace lumeno {
class NetworkThread;
}

namespace lumeno::testing {

// A throwaway CA-less certificate, made with the openssl tool; by default for 127.0.0.1 and localhost.
class TestCertificate {
public:
    static std::unique_ptr<TestCertificate> make(const std::string& names = "IP:127.0.0.1,DNS:localhost");
    const std::string& certificateFile() const { return certificate_; }
    const std::string& keyFile() const { return key_; }

private:
    TemporaryDirectory dir_;
    std::string certificate_;
    std::string key_;
};

// A minimal HTTPS server on 127.0.0.1 that records each raw request and answers it with a fixed
// status and body; or, when `silent`, accepts connections and never says a word.
class RecordingHttpsPeer {
public:
    RecordingHttpsPeer(const TestCertificate& certificate, int status, std::string body, bool silent = false);
    // Answers every request with `answer` as it stands (status line, headers and body), then closes.
    RecordingHttpsPeer(const TestCertificate& certificate, std::string answer);
    // Answers the requests in turn with `answers` (the last one again for any after), each as it
    // stands; with `keepOpen`, a connection stays open for more requests unless an answer says
    // "Connection: close".
    RecordingHttpsPeer(const TestCertificate& certificate, std::vector<std::string> answers, bool keepOpen);
    ~RecordingHttpsPeer();

    std::string origin() const;
    int port() const { return port_; }
    std::vector<std::string> requests() const;
    // Connections accepted so far.
    int connections() const;
    // Waits up to `seconds` until exactly `count` connections are open; whether they are.
    bool waitUntilOpen(int count, double seconds) const;
    // Closes every open connection, as a server does with the ones that have been idle too long.
    void dropConnections();

private:
    struct Shared;
    std::shared_ptr<NetworkThread> thread_;
    std::shared_ptr<Shared> shared_;
    QTcpServer* server_ = nullptr;
    int port_ = 0;
};

// A secure WebSocket server that sends a scripted series of frames as soon as a client connects, and
// records the close code the client sends.
class ScriptedWebSocketPeer {
public:
    struct Frame {
        bool binary;
        std::string data;
    };

    ScriptedWebSocketPeer(const TestCertificate& certificate, std::vector<Frame> frames);
    ~ScriptedWebSocketPeer();

    std::string url() const;
    std::vector<int> closeCodes() const;

private:
    struct Shared;
    std::shared_ptr<NetworkThread> thread_;
    std::shared_ptr<Shared> shared_;
    QWebSocketServer* server_ = nullptr;
    int port_ = 0;
};

}  // namespace lumeno::testing
