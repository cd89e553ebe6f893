#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Controller/AppDelegate.h"
#include "SimulatedTime.h"

namespace lumeno::testing {

// A service whose answers the test gives by hand, in any order.
class FakeService final : public ServiceClient {
public:
    struct Request {
        std::string path;
        std::string method;
        std::optional<nlohmann::json> body;
        double timeout = 0;
        double sentAt = 0;  // uptime
        Completion completion;
        bool answered = false;
    };

    explicit FakeService(std::shared_ptr<SimulatedTime> time) : time_(std::move(time)) {}

    std::optional<std::string> token() const override { return token_; }
    void setToken(std::optional<std::string> token) override { token_ = std::move(token); }
    const std::string& baseURL() const override { return baseURL_; }
    void request(const std::string& path, const std::string& method, const std::optional<nlohmann::json>& json,
                 double timeout, Completion completion) override {
        requests.push_back({path, method, json, timeout, time_->uptime(), std::move(completion), false});
    }

    // Requests not answered yet.
    std::vector<Request*> pending() {
        std::vector<Request*> out;
        for (auto& r : requests) {
            if (!r.answered) out.push_back(&r);
        }
        return out;
    }
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const auto& r : requests) n += r.method == method && r.path == path;
        return n;
    }
    // The oldest unanswered request with this method and path, or null.
    Request* next(const std::string& method, const std::string& path) {
        for (auto& r : requests) {
            if (!r.answered && r.method == method && r.path == path) return &r;
        }
        return nullptr;
    }
    // Answers the oldest matching request and lets the main queue run.
    bool answer(const std::string& method, const std::string& path, Result<nlohmann::json> result) {
        auto* r = next(method, path);
        if (!r) return false;
        r->answered = true;
        auto completion = r->completion;
        completion(std::move(result));
        time_->runUntilIdle();
        return true;
    }

    std::vector<Request> requests;
    std::string baseURL_ = "https://127.0.0.1:8443";

private:
    std::shared_ptr<SimulatedTime> time_;
    std::optional<std::string> token_;
};

class FakeSession final : public CaptureSession {
public:
    FakeSession(std::string withToken, std::string withConnectionID, CaptureSessionCallbacks withCallbacks)
        : token(std::move(withToken)), connectionID(std::move(withConnectionID)), callbacks(std::move(withCallbacks)) {}

    void start() override { ++starts; }
    void stop() override { ++stops; }
    void cancel() override { ++cancels; }
    void handleLeaseFailure(const Error& error, double requestStarted) override {
        leaseFailures.emplace_back(error, requestStarted);
    }
    void observeBackend(const nlohmann::json& response, double requestStarted) override {
        backends.emplace_back(response, requestStarted);
    }

    std::string token;
    std::string connectionID;
    CaptureSessionCallbacks callbacks;
    int starts = 0;
    int stops = 0;
    int cancels = 0;
    std::vector<std::pair<Error, double>> leaseFailures;
    std::vector<std::pair<nlohmann::json, double>> backends;
};

class FakeSessionFactory final : public CaptureSessionFactory {
public:
    Result<std::shared_ptr<CaptureSession>> make(const std::string& token, const std::string& connectionID,
                                                 CaptureSessionCallbacks callbacks) override {
        if (failure) return *failure;
        sessions.push_back(std::make_shared<FakeSession>(token, connectionID, std::move(callbacks)));
        return std::shared_ptr<CaptureSession>(sessions.back());
    }
    std::vector<std::shared_ptr<FakeSession>> sessions;
    std::optional<Error> failure;
};

class FakeTokenStore final : public TokenStore {
public:
    std::optional<std::string> load() override { return stored; }
    void save(const std::string& token) override {
        stored = token;
        ++saves;
    }
    std::optional<std::string> stored;
    int saves = 0;
};

class MemoryDefaults final : public UserDefaults {
public:
    std::optional<nlohmann::json> value(const std::string& key) const override {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void setValue(const std::string& key, const nlohmann::json& value) override { values[key] = value; }
    void removeValue(const std::string& key) override { values.erase(key); }
    std::map<std::string, nlohmann::json> values;
};

class FakeAlerts final : public Alerts {
public:
    int runModal(const Alert& alert) override {
        shown.push_back(alert);
        return choice;
    }
    void activateIgnoringOtherApps() override { ++activations; }
    int choice = 0;
    std::vector<Alert> shown;
    int activations = 0;
};

class FakeWorkspace final : public Workspace {
public:
    void openURL(const std::string& url) override { urls.push_back(url); }
    void openFolder(const std::string& path) override { folders.push_back(path); }
    std::vector<std::string> urls;
    std::vector<std::string> folders;
};

class FakeSleepWake final : public SleepWakeSource {
public:
    void start(std::function<void()> willSleep, std::function<void()> didWake) override {
        sleep = std::move(willSleep);
        wake = std::move(didWake);
    }
    std::function<void()> sleep;
    std::function<void()> wake;
};

// Named apart from the session tests' FakeRecorder: two classes of one name in one test program break it.
class ControllerRecorder final : public DiagnosticsRecorder {
public:
    void record(const std::string& name, const std::map<std::string, std::string>& fields) override {
        events.emplace_back(name, fields);
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.first == name;
        return n;
    }
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> events;
};

class FakePermission final : public MicrophonePermission {
public:
    bool granted() const override { return allowed; }
    void request(std::function<void(bool)> answer) override {
        ++requests;
        answer(allowed);
    }
    bool allowed = true;
    int requests = 0;
};

}  // namespace lumeno::testing
