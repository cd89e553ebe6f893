#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "CaptureRecovery.h"
#include "Clock.h"
#include "Controller/StatusMenu.h"
#include "Controller/SubsystemHooks.h"
#include "Credentials/TokenStore.h"
#include "DiagnosticsRecorder.h"
#include "Result.h"
#include "SerialQueue.h"
#include "Service/ServiceClient.h"
#include "Session/CaptureSession.h"
#include "System/Alerts.h"
#include "System/MicrophonePermission.h"
#include "System/SleepWakeSource.h"
#include "System/UserDefaults.h"
#include "System/Workspace.h"
#include "Uuid.h"

namespace lumeno {

// The application controller: launch, the status line, sleep and wake, Quit, the listening loop
// and the device connection. Everything runs on the main queue except setStatus(), which may be
// called from any thread; answers and callbacks hop to the main queue before they touch a field.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    struct Dependencies {
        SerialQueueRef main;
        std::shared_ptr<const Clock> clock;
        std::shared_ptr<ServiceClient> api;
        std::shared_ptr<TokenStore> keychain;
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<StatusMenu> menu;
        std::shared_ptr<Alerts> alerts;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<SleepWakeSource> sleepWake;
        std::shared_ptr<CaptureSessionFactory> sessions;
        std::shared_ptr<DiagnosticsRecorder> diagnostics;
        std::shared_ptr<MicrophonePermission> microphone;
        // Ends the event loop; the front end then calls applicationWillTerminate().
        std::function<void()> terminate;
        // The computer's user-visible name, asked for at each connection.
        std::function<std::string()> computerName;
        std::string homeFolder;
        std::string osVersion;
        // Connect this computer again at launch: a stored token is not used, and the new one replaces
        // it once the connection is approved, so a flow given up keeps the old connection.
        bool connectAtLaunch = false;
        SubsystemHooks hooks;
    };

    // Wire texts of the loop that callers and tests compare against.
    static constexpr const char* feedDisabledStatus = "Paused · turn Lumeno on in a connected app";
    static constexpr const char* sleepingStatus = "Sleeping · capture will resume after wake";
    static constexpr double leaseRenewalInterval = 20;
    static constexpr double heartbeatInterval = 30;
    static constexpr double wakeDelay = 2;
    static constexpr double connectionTimeLimit = 600;
    static constexpr double connectionPollInterval = 3;

    static std::shared_ptr<AppDelegate> create(Dependencies dependencies);

    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Application lifecycle.
    void applicationDidFinishLaunching();
    void applicationWillTerminate();
    void setStatus(const std::string& text);
    void willSleep();
    void didWake();
    void quit();
    void openDiagnostics();
    void openRecoveryAudio();
    void openCrashReports();
    void openDevices();

    // The listening loop.
    void startListening();
    void enableAndLease();
    void waitForEnable();
    void renewLease();
    void startLiveCapture();
    void scheduleReconnect(const Error& error);
    void stopListening();
    void finishStop(const std::optional<Error>& error);
    void stopCapture();

    // The device connection flow.
    void connectDevice();
    void poll(const std::string& id, const std::string& secret, double deadline);
    void showFirstRunGuide();

    // Called with the whole text and the menu line after each status change, on the main queue.
    void setStatusObserver(std::function<void(const std::string& full, const std::string& line)> observer);

    // Read on the main queue.
    const std::string& connectionID() const { return connectionID_; }
    void setConnectionID(std::string id) { connectionID_ = std::move(id); }
    bool listening() const { return listening_; }
    bool desiredListening() const { return desiredListening_; }
    bool hasEstablishedLease() const { return hasEstablishedLease_; }
    bool leaseRenewalInFlight() const { return leaseRenewalInFlight_; }
    std::int64_t reconnectAttempt() const { return reconnectAttempt_; }
    std::int64_t statusRevision() const { return statusRevision_; }
    bool quitting() const { return quitting_; }
    const std::string& fullCaptureStatus() const { return fullCaptureStatus_; }
    const std::optional<std::string>& lastCaptureFailure() const { return lastCaptureFailure_; }
    const CaptureRecovery& recovery() const { return recovery_; }
    const std::shared_ptr<CaptureSession>& live() const { return live_; }
    bool reconnectPending() const { return reconnectWorkItem_ && !reconnectWorkItem_->isCancelled(); }
    ServiceClient& api() { return *api_; }
    StatusMenu& menu() { return *menu_; }

    // Hand-overs of the update restart and of audio-service recovery.
    void setDrainCompletion(std::function<void(Status)> completion) { drainCompletion_ = std::move(completion); }
    bool resumeAfterUpdate() const { return resumeAfterUpdate_; }
    void setResumeAfterUpdate(bool resume) { resumeAfterUpdate_ = resume; }
    bool audioRecoveryAwaitingCapture() const { return audioRecoveryAwaitingCapture_; }
    void setAudioRecoveryAwaitingCapture(bool awaiting) { audioRecoveryAwaitingCapture_ = awaiting; }
    // Audio-service recovery takes a failure over: capture stops and no ordinary reconnect stays pending.
    void handOverCapture();
    // The capture details' failure text: the local date and time, a line break, then `text`.
    void noteCaptureFailure(const std::string& text);
    bool updateRelaunchRunning() const { return deps_.hooks.relaunchRunning && deps_.hooks.relaunchRunning(); }

    // "Library/Logs/Lumeno" and the other folders the menu opens, under the home folder.
    std::string diagnosticsFolder() const;
    std::string recoveryAudioFolder() const;
    std::string crashReportsFolder() const;

private:
    explicit AppDelegate(Dependencies dependencies);

    using Weak = std::weak_ptr<AppDelegate>;
    Weak weak() { return weak_from_this(); }

    // Runs `body` on the main queue while the controller lives.
    void onMain(std::function<void(AppDelegate&)> body);
    void request(const std::string& path, const std::string& method, const std::optional<nlohmann::json>& json,
                 double timeout, std::function<void(AppDelegate&, Result<nlohmann::json>)> answer);
    void record(const std::string& name, const std::map<std::string, std::string>& fields = {});
    void applyStatus(const std::string& text);
    void cancelReconnect();
    void showConnectExactlyWithoutToken();
    void sendLongPoll();
    void handleLongPoll(const Uuid& generation, double started, Result<nlohmann::json> answer);
    void pollAgainAfter(double delay);
    void heartbeat();
    void syncDiagnostics();
    std::string timeStamp() const;
    double uptime() const { return clock_->uptime(); }
    CaptureSessionCallbacks sessionCallbacks(const Uuid& id);
    void requestTermination();
    static bool isBrowserURL(const std::string& text);

    Dependencies deps_;
    std::shared_ptr<ServiceClient> api_;
    std::shared_ptr<StatusMenu> menu_;
    SerialQueueRef main_;
    std::shared_ptr<const Clock> clock_;

    std::shared_ptr<CaptureSession> live_;
    WorkItemRef leaseTimer_;
    WorkItemRef reconnectWorkItem_;
    // Uptime at which the last long-poll was sent.
    std::optional<double> lastLongPoll_;
    std::string connectionID_;
    bool listening_ = false;
    bool desiredListening_ = false;
    bool leaseRenewalInFlight_ = false;
    bool hasEstablishedLease_ = false;
    std::int64_t reconnectAttempt_ = 0;
    std::int64_t statusRevision_ = 0;
    bool quitting_ = false;
    std::function<void(Status)> drainCompletion_;
    bool resumeAfterUpdate_ = false;
    std::string fullCaptureStatus_ = "Starting…";
    std::optional<std::string> lastCaptureFailure_;
    CaptureRecovery recovery_;
    bool audioRecoveryAwaitingCapture_ = false;
    Uuid liveID_ = Uuid::random();
    WorkItemRef diagnosticTimer_;
    std::function<void(const std::string&, const std::string&)> statusObserver_;
    bool terminateRequested_ = false;
};

}  // namespace lumeno
