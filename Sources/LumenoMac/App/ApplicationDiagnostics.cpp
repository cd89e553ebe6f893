#include "App/ApplicationDiagnostics.h"

#include "CrashHandler.h"
#include "DiagnosticUpload.h"

namespace lumeno::ApplicationDiagnostics {

void installCrashHandler(std::ostream& errors) {
    if (auto installed = CrashHandler::install(); !installed) {
        errors << "LumenoMac: crash reports are off: " << installed.error().localizedDescription() << std::endl;
    }
}

std::function<void(std::function<void(const std::string&)>)> sync(MacDiagnostics& diagnostics,
                                                                  std::shared_ptr<API> api, SerialQueueRef main) {
    return [&diagnostics, api = std::move(api), main = std::move(main)](std::function<void(const std::string&)> status) {
        MacDiagnostics::Uploader uploader;
        uploader.hasToken = [api] { return api->token().has_value(); };
        uploader.send = [api](const nlohmann::json& body, std::function<void(Result<nlohmann::json>)> completion) {
            api->request(DiagnosticUpload::path, "POST", body, DiagnosticUpload::requestTimeout, std::move(completion));
        };
        diagnostics.sync(std::move(uploader), main, std::move(status));
    };
}

}  // namespace lumeno::ApplicationDiagnostics
