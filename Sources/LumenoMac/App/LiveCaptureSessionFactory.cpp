#include "LiveCaptureSessionFactory.h"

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
    auto capture = LiveCapture::create(token, connectionID, std::move(callbacks), environment_());
    if (!capture) return capture.error();
    return std::shared_ptr<CaptureSession>(std::make_shared<LiveCaptureSession>(std::move(capture.value())));
}

}  // namespace lumeno
