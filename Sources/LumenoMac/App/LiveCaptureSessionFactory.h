#pragma once

#include <functional>
#include <memory>

#include "CaptureSession.h"
#include "LiveCapture.h"

namespace lumeno {

// Live capture sessions for the controller; each gets a fresh environment (its own "lumeno.audio" queue).
class LiveCaptureSessionFactory final : public CaptureSessionFactory {
public:
    using Environment = std::function<LiveCaptureEnvironment()>;

    explicit LiveCaptureSessionFactory(Environment environment) : environment_(std::move(environment)) {}

    Result<std::shared_ptr<CaptureSession>> make(const std::string& token, const std::string& connectionID,
                                                 CaptureSessionCallbacks callbacks) override;

private:
    Environment environment_;
};

}  // namespace lumeno
