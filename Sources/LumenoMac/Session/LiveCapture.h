#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "AudioEngine.h"
#include "AudioSystem.h"
#include "BackendHandoff.h"
#include "Clock.h"
#include "DefaultInputObserver.h"
#include "DiagnosticEvidence.h"
#include "DiagnosticsRecorder.h"
#include "MicrophoneReadiness.h"
#include "MicrophoneReconfiguration.h"
#include "RecoveryAudio.h"
#include "Result.h"
#include "RotationBuffer.h"
#include "SerialQueue.h"
#include "Service/API.h"
#include "Service/HttpClient.h"
#include "Service/WebSocketTask.h"
#include "Session/CaptureSession.h"
#include "Session/LiveProtocol.h"
#include "SpeechGate.h"
#include "TransportRecovery.h"
#include "Uuid.h"

namespace lumeno {

// What a session reports to its controller (the controller's own callback set). Every callback runs
// asynchronously on the main queue; `onFailure` and `onComplete` together run at most once, and nothing
// runs after `cancel()`.
using LiveCaptureCallbacks = CaptureSessionCallbacks;

// The platform a session runs on: real adapters in the application, fakes and simulated time in tests.
struct LiveCaptureEnvironment {
    std::shared_ptr<const Clock> clock;
    // The session's serial queue ("lumeno.audio", which may also run its sockets and, one after
    // another, other sessions); all of its state lives there.
    SerialQueueRef queue;
    SerialQueueRef mainQueue;
    std::shared_ptr<AudioSystem> audio;
    // Opens the live sockets (request time-out 15 s, resource time-out 1250 s).
    WebSocketTaskFactory sockets;
    // The HTTP session of the recovery lease client (resource time-out 40 s).
    std::shared_ptr<HttpClient> recoveryHttp;
    std::string baseURL;
    std::shared_ptr<DiagnosticsRecorder> diagnostics;
    // Where the recent audio is kept; see `LiveCapture::recoveryDirectory()`.
    std::filesystem::path recoveryDirectory;
    // Optional: sees, on the session queue, the audio of every message the speech gate released,
    // in queue order (for end-to-end checks and measurements).
    std::function<void(const std::string& audio)> gateAudio;
};

// One live capture session: microphone → speech gate → live transcription socket, kept alive through
// connection renewals, network outages and microphone changes. All state lives on `queue`; public
// operations may be called from any thread and hop onto it. Generations (`socketGeneration`,
// `hardwareGeneration`) make late callbacks of replaced sockets and engines harmless.
class LiveCapture final : public std::enable_shared_from_this<LiveCapture> {
public:
    static constexpr const char* networkReconnectingText =
        "Reconnecting · microphone stays active. Words at the disconnect may be incomplete; recent audio is kept "
        "locally.";
    static constexpr const char* networkFinishingText =
        "Finishing buffered audio · reconnecting. Words at the disconnect may be incomplete; recent audio is kept "
        "locally.";
    static constexpr const char* networkRestoredText =
        "Connection restored · microphone stayed active. Review the last words if needed; recent audio is kept "
        "locally.";

    // The recovery-audio folder under the user's home folder.
    static std::filesystem::path recoveryDirectory();

    // Builds the session; opens no connection and touches no microphone. Fails only for an origin
    // that does not make a socket URL.
    static Result<std::shared_ptr<LiveCapture>> create(std::string token, std::string connectionID,
                                                       LiveCaptureCallbacks callbacks, LiveCaptureEnvironment environment);

    ~LiveCapture();
    LiveCapture(const LiveCapture&) = delete;
    LiveCapture& operator=(const LiveCapture&) = delete;

    const std::string& captureID() const { return captureID_; }

    // Starts the first socket and the one-second supervision; the microphone follows the first "ready".
    void start();
    // Drains: sends what was captured, then "stop", waits for "completed", then `onComplete`.
    void stop();
    // Ends at once; no callback follows.
    void cancel();
    // Results of the controller's lease renewals; `requestStarted` is the uptime the renewal was sent at.
    void handleLeaseFailure(Error error, double requestStarted);
    void observeBackend(nlohmann::json response, double requestStarted);

private:
    struct Private {};

public:
    LiveCapture(Private, std::string token, std::string connectionID, std::string captureID,
                LiveCaptureCallbacks callbacks, LiveCaptureEnvironment environment, WebSocketRequest request);

private:
    using Generation = Uuid;

    // Lifecycle and audio path.
    Status capture();
    void handleConverted(std::string bytes, double capturedAt, Generation generation);
    void enqueue(std::string data, std::optional<double> capturedAt);
    void pump();
    void queueMessage(const nlohmann::json& message);
    void queueFrame(std::string text, std::size_t audioBytes);
    void sendCompleted(Generation generation, std::optional<Error> error);
    void beginDrain();
    void fail(const Error& error);
    void failMessage(const std::string& text);
    void runFinishFailure();
    void finish();
    void stopEngine(bool invalidateCallbacks);
    void recordDiagnostics(const std::string& stage);

    // Protocol.
    void receive();
    void received(Generation generation, Result<WebSocketMessage> result);
    void handleReady(const LiveProtocol::Incoming& message);
    void handleError(const LiveProtocol::Incoming& message);

    // Supervision.
    void checkDeadline();
    void sendPing(double now);

    // Renewal and recovery.
    void rotate(const std::string& stage);
    void recoverTransport(const Error& error, const std::string& stage);
    void beginNetworkAttempt();
    void leaseAnswered(Generation generation, Result<nlohmann::json> answer);
    void reconnectSocket();
    void completeRotation();

    // Microphone changes.
    void microphoneChanged(Generation generation, const char* stage);
    void reconfigureMicrophone();
    void runDeferredReconfiguration();

    // Helpers.
    void openSocket();
    void closeSocket(int closeCode);
    void deliver(std::function<void()> callback);
    void record(const std::string& name, Fields fields) const;
    void hop(std::function<void(LiveCapture&)> task);

    const std::shared_ptr<const Clock> clock_;
    const SerialQueueRef queue_;
    const SerialQueueRef mainQueue_;
    const std::shared_ptr<AudioSystem> audio_;
    const WebSocketTaskFactory sockets_;
    const std::shared_ptr<DiagnosticsRecorder> diagnostics_;
    const std::filesystem::path recoveryDirectory_;
    const std::function<void(const std::string&)> gateAudio_;
    const LiveCaptureCallbacks callbacks_;
    // Set synchronously by `cancel()`, read by deliveries on the main queue.
    const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);

    std::unique_ptr<AudioEngine> engine_;
    std::shared_ptr<WebSocketTask> socket_;
    const WebSocketRequest socketRequest_;
    Generation socketGeneration_ = Uuid::random();
    BackendHandoff backendHandoff_;
    TransportRecovery transportRecovery_;
    API recoveryAPI_;
    std::shared_ptr<HttpTask> leaseRequest_;
    const std::string connectionID_;
    const std::string captureID_;
    bool rotating_ = false;
    bool stopping_ = false;
    std::unique_ptr<RecoveryAudio> recoveryAudio_;
    RotationBuffer rotationBuffer_{2'400'000};
    std::optional<double> rotationStarted_;
    bool configurationObserved_ = false;
    std::unique_ptr<DefaultInputObserver> defaultMicrophoneObserver_;
    Generation hardwareGeneration_ = Uuid::random();
    MicrophoneReconfiguration reconfiguration_;
    // A microphone change seen while a renewal drained its old socket: rebuilt once the drain ends.
    bool reconfigurationDeferred_ = false;
    double lastBuffer_;
    WorkItemRef timer_;
    // Outgoing text frames with the wire audio each carries; `queuedAudioBytes_` is their sum.
    struct Packet {
        std::string text;
        std::size_t audioBytes = 0;
    };
    std::deque<Packet> packets_;
    std::size_t queuedAudioBytes_ = 0;
    SpeechGate gate_;
    double lastDiagnostic_;
    std::int64_t maxAudioGapMs_ = 0;
    std::int64_t maxSendMs_ = 0;
    std::int64_t maxQueuePackets_ = 0;
    double lastHeartbeat_;
    bool sending_ = false;
    // Set while `pump` is inside the socket's `send`.
    bool insideSend_ = false;
    double sendStarted_;
    double started_;
    double connectedAt_ = 0;
    std::optional<double> drainStarted_;
    bool ready_ = false;
    MicrophoneReadiness microphoneHealth_;
    bool inputSilent_ = false;
    bool failureReporting_ = false;
    std::function<void()> finishFailure_;
    bool terminal_ = false;
    bool stopSent_ = false;
    bool tapped_ = false;
    double lastPing_;
    std::optional<double> pingStarted_;
};

}  // namespace lumeno
