/*
 * Starts the local service as a child process, learns its address, certificate file and control
 * token from the first line it prints, and speaks HTTPS to it over a blocking socket. Everything
 * after the start goes through one exchange function that opens a new connection for each request
 * and reports status 0 when no complete answer arrived. The control call, the device connection
 * and the lease are thin layers over it that differ in headers and in how they treat a bad answer.
 * The child lives as long as the object, whose destructor stops it and waits for its end.
 */
#include "Support/LocalServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <cstdlib>

#include <QSslConfiguration>
#include <QSslSocket>
#include <QSslCertificate>

#include "Json.h"

extern char** environ;

namespace lumeno::testing {

std::unique_ptr<LocalServiceProcess> LocalServiceProcess::start(const std::string& extraArgument) {
#ifndef LUMENO_LOCAL_SERVICE_BIN
    (void)extraArgument;
    // Without a compiled-in path to the service there is nothing to run; the null result makes the
    // tests of LocalServiceTest skip.
    return nullptr;
#else
    std::unique_ptr<LocalServiceProcess> service(new LocalServiceProcess());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are closed on exec, but the duplicate on descriptor 1 is not, so the child
    // keeps the pipe only as its standard output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string binary = LUMENO_LOCAL_SERVICE_BIN;
    std::string state = service->state_.path().string();
    std::vector<std::string> args = {binary, "--state", state};
    if (!extraArgument.empty()) args.push_back(extraArgument);
    // The pointers refer to the strings in args, so that vector must be complete before this loop;
    // adding to it later could move them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The parent closes its own write end right afterwards. Otherwise the read loop would never
    // see the end of the pipe if the child exited without printing a line.
    int spawned = ::posix_spawn(&service->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        // After a failed spawn the pid has no defined value, and the destructor signals any
        // positive one.
        service->pid_ = -1;
        return nullptr;
    }
    // Reading blocks until the service has printed its line, so a caller gets the object only
    // after that. One byte at a time keeps the loop from reading past the newline.
    std::string line;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    auto banner = Json::parse(line);
    // Returning here destroys the object, which also stops the child that was started.
    if (!banner || !banner->is_object()) return nullptr;
    service->origin_ = banner->value("origin", "");
    service->caFile_ = banner->value("ca_file", "");
    service->controlToken_ = banner->value("control_token", "");
    auto colon = service->origin_.rfind(':');
    service->host_ = "127.0.0.1";
    service->port_ = std::stoi(service->origin_.substr(colon + 1));
    return service;
#endif
}

// Waiting after the signal reaps the child. The state folder is a member and is destroyed after
// this body, so the service has ended before its folder goes.
LocalServiceProcess::~LocalServiceProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::pair<int, std::string> LocalServiceProcess::exchange(const std::string& method, const std::string& target,
                                                          const std::string& body, const std::string& extraHeaders) {
    // One deadline for the whole exchange, generous: a busy machine may keep the service waiting for
    // seconds, and a control request that gave up would leave a test waiting for what it never asked.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto remaining = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // At least one millisecond, because Qt takes -1 as waiting without limit. The loops
        // therefore compare the clock with the deadline themselves.
        return static_cast<int>(std::max<std::int64_t>(left.count(), 1));
    };
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // The service's certificate is added to the default authorities, and this has to be set before
    // connecting for the handshake to accept it.
    configuration.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(caFile_)));
    std::unique_ptr<QSslSocket> socket;
    // Nothing has been sent before the handshake completes, so only that part is tried again.
    for (;;) {
        socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(configuration);
        socket->connectToHostEncrypted(QString::fromStdString(host_), static_cast<quint16>(port_));
        if (socket->waitForEncrypted(remaining())) break;
        if (std::chrono::steady_clock::now() >= deadline) return {0, socket->errorString().toStdString()};
        // A refused connection returns at once; the pause keeps the retries from spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Extra headers must each end with their own line break, since the one appended after them
    // forms the empty line before the body.
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                          extraHeaders + "\r\n" + body;
    socket->write(request.data(), static_cast<qint64>(request.size()));
    // Read until the answer is complete by its Content-Length; the service closes afterwards.
    std::string text;
    std::size_t headerEnd = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
        // Runs once, when the empty line after the headers first appears. The total length is the
        // headers, 4 bytes for that empty line, and the number that follows the 15 characters of
        // "content-length:". Without that header the answer counts as complete as soon as its
        // headers are.
        if (headerEnd == std::string::npos && (headerEnd = text.find("\r\n\r\n")) != std::string::npos) {
            std::string lower = text.substr(0, headerEnd);
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            auto at = lower.find("content-length:");
            wanted = headerEnd + 4 + (at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10));
        }
        if (headerEnd != std::string::npos && text.size() >= wanted) break;
        // Bytes already buffered are taken before waiting, because the wait is for new data and
        // could run out with the answer at hand.
        if (socket->bytesAvailable() == 0 &&
            (std::chrono::steady_clock::now() >= deadline || !socket->waitForReadyRead(remaining()))) {
            break;
        }
        text += socket->readAll().toStdString();
    }
    if (headerEnd == std::string::npos || text.size() < wanted) return {0, text};
    // The three characters after the first space are the status: "HTTP/1.1 200 OK" gives 200.
    int status = std::stoi(text.substr(text.find(' ') + 1, 3));
    return {status, text.substr(headerEnd + 4)};
}

nlohmann::json LocalServiceProcess::control(const std::string& action, const std::optional<nlohmann::json>& body) {
    auto [status, text] = exchange(body ? "POST" : "GET", "/control/" + action, body ? Json::compact(*body) : "",
                                   "X-Lumeno-Control-Token: " + controlToken_ + "\r\n");
    auto parsed = Json::parse(text);
    // The failure is recorded without ending the test, and the caller gets an object with status
    // and body in place of the answer. An exchange that broke off arrives here with status 0.
    if (status != 200 || !parsed) {
        // A fault the test meant to inject, or a state it meant to read, that did not happen.
        ADD_FAILURE() << "control " << action << ": status " << status << ", " << text;
        return nlohmann::json{{"status", status}, {"body", text}};
    }
    return *parsed;
}

// Two steps: the first answer supplies the connection ID and the secret that the second request
// must present. An answer that is not a JSON object gives an empty token, as does a missing
// member.
std::string LocalServiceProcess::connectDevice() {
    auto started = Json::parse(exchange("POST", "/api/devices/start", R"({"device_name":"Test device"})").second);
    if (!started || !started->is_object()) return {};
    nlohmann::json status = {{"connection_id", started->value("connection_id", "")},
                             {"device_secret", started->value("device_secret", "")}};
    auto connected = Json::parse(exchange("POST", "/api/devices/status", Json::compact(status)).second);
    if (!connected || !connected->is_object()) return {};
    return connected->value("capture_token", "");
}

// The answer is not looked at, so this returns normally whatever the service replied.
void LocalServiceProcess::takeLease(const std::string& token, const std::string& connectionID) {
    exchange("POST", "/api/device/lease", Json::compact(nlohmann::json{{"connection_id", connectionID}}),
             "Authorization: Bearer " + token + "\r\n");
}

}  // namespace lumeno::testing
