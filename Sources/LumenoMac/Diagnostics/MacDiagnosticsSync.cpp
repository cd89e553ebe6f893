// The service-client side of the diagnostics upload, kept apart so the rest of the diagnostics
// service does not depend on the network stack.

#include "DiagnosticUpload.h"
#include "Diagnostics/MacDiagnostics.h"
#include "Service/API.h"

namespace lumeno {

void MacDiagnostics::sync(API& api, const SerialQueueRef& main, StatusCallback status) {
    Uploader uploader;
    uploader.hasToken = [&api] { return api.token().has_value(); };
    uploader.send = [&api](const nlohmann::json& body, std::function<void(Result<nlohmann::json>)> completion) {
        api.request(DiagnosticUpload::path, "POST", body, DiagnosticUpload::requestTimeout, std::move(completion));
    };
    sync(std::move(uploader), main, std::move(status));
}

}  // namespace lumeno
