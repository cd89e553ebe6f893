#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TemporaryDirectory.h"

namespace lumeno::testing {

// A private instance of Tools/LocalService on 127.0.0.1, started for the tests of one process and
// stopped with it. Its control interface is spoken with plain blocking TLS, independent of the
// adapters under test.
class LocalServiceProcess {
public:
    // Nothing when the service could not be built or started.
    static std::unique_ptr<LocalServiceProcess> start(const std::string& extraArgument = "--auto-approve");
    ~LocalServiceProcess();

    const std::string& origin() const { return origin_; }
    const std::string& caFile() const { return caFile_; }
    // The service's state folder: requests.jsonl, diagnostics/, captures/.
    const std::filesystem::path& stateDirectory() const { return state_.path(); }

    // POST /control/<action> with `body`, or GET when `body` is absent; the answer's JSON.
    nlohmann::json control(const std::string& action, const std::optional<nlohmann::json>& body = nlohmann::json::object());
    // A raw HTTPS exchange with the service: status and body.
    std::pair<int, std::string> exchange(const std::string& method, const std::string& target, const std::string& body,
                                         const std::string& extraHeaders = {});
    // A connected device: its capture token (device-connection flow with automatic approval).
    std::string connectDevice();
    // A lease for `connectionID` under `token`.
    void takeLease(const std::string& token, const std::string& connectionID);

private:
    LocalServiceProcess() = default;

    TemporaryDirectory state_;
    pid_t pid_ = -1;
    std::string origin_;
    std::string host_;
    int port_ = 0;
    std::string caFile_;
    std::string controlToken_;
};

// A suite whose tests share one private local service, reset before each test; they skip when it
// cannot start.
class LocalServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { service_ = LocalServiceProcess::start().release(); }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
    }
    void SetUp() override {
        if (!service_) GTEST_SKIP() << "the local service is not available";
        service_->control("reset");
    }

    static inline LocalServiceProcess* service_ = nullptr;
};

}  // namespace lumeno::testing
