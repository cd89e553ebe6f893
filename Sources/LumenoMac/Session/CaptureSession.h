#pragma once

// A seam: the controller's sessions are LiveCapture sessions made by App/LiveCaptureSessionFactory in the
// application, and FakeSession from FakeSessionFactory (Controller/ControllerFakes) in its tests.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "Result.h"

namespace lumeno {

// What a live capture session reports to the controller. The session delivers every callback
// asynchronously on the main queue.
struct CaptureSessionCallbacks {
    // The microphone delivers audio and the socket takes it.
    std::function<void()> onReady;
    // The session ended with an error.
    std::function<void(const Error&)> onFailure;
    // The session ended normally (after a drain).
    std::function<void()> onComplete;
    // A network notice for the status line.
    std::function<void(const std::string&)> onNetworkStatus;
    // A scheduled or deployment renewal of the connection began.
    std::function<void()> onRotate;
    // The microphone is being rebuilt.
    std::function<void()> onReconfigure;
    // Digital silence began (true) or ended (false).
    std::function<void(bool)> onInputSilence;
};

// One live capture session as the controller drives it. Every operation may be called from any
// thread and returns at once.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;

    // Opens the connection; the microphone starts once the service is ready.
    virtual void start() = 0;
    // Drain: send what was captured, then report exactly one onComplete or onFailure.
    virtual void stop() = 0;
    // Stop at once; no further callback is made.
    virtual void cancel() = 0;
    // Results of the controller's lease renewals; `requestStarted` is uptime in seconds.
    virtual void handleLeaseFailure(const Error& error, double requestStarted) = 0;
    virtual void observeBackend(const nlohmann::json& response, double requestStarted) = 0;
};

// Creates sessions; nothing is opened before start(). Fails only when no session can be built at all
// (for example an origin that makes no socket URL); the controller handles that as a session failure.
class CaptureSessionFactory {
public:
    virtual ~CaptureSessionFactory() = default;
    virtual Result<std::shared_ptr<CaptureSession>> make(const std::string& token, const std::string& connectionID,
                                                 CaptureSessionCallbacks callbacks) = 0;
};

}  // namespace lumeno
