#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Session/CaptureSession.h"
#include "Session/LiveCapture.h"

namespace lumeno {

// Live capture sessions for the controller; each gets a fresh environment (a new engine and HTTP client;
// the application hands every session the same "lumeno.audio" queue).
// With a gate tap folder (see `GateTap`), each session also records what its speech gate released.
class LiveCaptureSessionFactory final : public CaptureSessionFactory {
public:
    using Environment = std::function<LiveCaptureEnvironment()>;

    explicit LiveCaptureSessionFactory(Environment environment,
                                       std::optional<std::filesystem::path> gateTapFolder = std::nullopt)
        : environment_(std::move(environment)), gateTapFolder_(std::move(gateTapFolder)) {}

    Result<std::shared_ptr<CaptureSession>> make(const std::string& token, const std::string& connectionID,
                                                 CaptureSessionCallbacks callbacks) override;

private:
    Environment environment_;
    std::optional<std::filesystem::path> gateTapFolder_;
};

}  // namespace lumeno
