#include "App/LiveCaptureSessionFactory.h"

#include "Session/GateTap.h"

namespace lumeno {

namespace {

class LiveCaptureSession final : public CaptureSession {
public:
    explicit LiveCaptureSession(std::shared_ptr<LiveCapture> capture) : capture_(std::move(capture)) {}
    ~LiveCaptureSession() override { capture_->cancel(); }

    void start() override { capture_->start(); }
    void stop() override { capture_->stop(); }
    void cancel() override { capture_->cancel(); }
    void handleLeaseFailure(const Error& error, double requestStarted) override {
        capture_->handleLeaseFailure(error, requestStarted);
    }
    void observeBackend(const nlohmann::json& response, double requestStarted) override {
        capture_->observeBackend(response, requestStarted);
    }

private:
    std::shared_ptr<LiveCapture> capture_;
};

}  // namespace

Result<std::shared_ptr<CaptureSession>> LiveCaptureSessionFactory::make(const std::string& token,
                                                                        const std::string& connectionID,
                                                                        CaptureSessionCallbacks callbacks) {
    auto environment = environment_();
    std::shared_ptr<GateTap> tap;
    if (gateTapFolder_) {
        tap = std::make_shared<GateTap>();
        environment.gateAudio = [tap](const std::string& audio) { tap->write(audio); };
    }
    auto capture = LiveCapture::create(token, connectionID, std::move(callbacks), std::move(environment));
    if (!capture) return capture.error();
    // Opened before the session starts, so it sees every released message.
    if (tap) tap->open(*gateTapFolder_, capture.value()->captureID());
    return std::shared_ptr<CaptureSession>(std::make_shared<LiveCaptureSession>(std::move(capture.value())));
}

}  // namespace lumeno
