#include "UpdateParts.h"

#include <iostream>

#include "BuildSettings.h"
#include "HeadlessFrontEnd.h"
#include "Log.h"
#include "QtHttpClient.h"
#include "ServiceOrigin.h"
#include "ThreadQueue.h"
#include "UpdateInstaller.h"
#include "UpdateLauncher.h"

namespace lumeno::UpdateParts {

namespace {

Status installFromBuild(const std::filesystem::path& archive) {
    auto settings = UpdateInstaller::fromBuild();
    if (!settings) return settings.error();
    return UpdateInstaller(std::move(*settings)).install(archive);
}

// The launch step, from the folder this instance runs from (it now holds the new version).
UpdateRelaunch::Operation launchFromRunningBundle(std::vector<std::string> arguments, SerialQueueRef main) {
    return [arguments = std::move(arguments), main](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
        auto bundle = UpdateInstaller::runningBundle();
        if (!bundle) {
            done(bundle.error());
            return [] {};
        }
        return UpdateLauncher::operation(*bundle, arguments, main)(std::move(done));
    };
}

}  // namespace

std::shared_ptr<UpdateController> wire(AppDelegate::Dependencies& deps, std::shared_ptr<NetworkThread> network,
                                       const std::optional<std::string>& caFile, const std::string& baseURL,
                                       std::vector<std::string> arguments) {
    // Answers, the digest of the download and the install all run here, never on the main thread.
    auto worker = ThreadQueue::create("lumeno.update");

    UpdateController::Dependencies parts;
    parts.main = deps.main;
    parts.clock = deps.clock;
    parts.defaults = deps.defaults;
    parts.menu = deps.menu;
    parts.diagnostics = deps.diagnostics;
    parts.clientVersion = build::clientVersion;
    parts.updater.manifestURL = ServiceOrigin::resolve(baseURL, "/client-version.json").value_or(std::string());
    parts.updater.http = std::make_shared<QtHttpClient>(std::move(network), worker, QtHttpClient::Configuration{caFile});
    parts.updater.worker = worker;
    parts.updater.install = installFromBuild;
    parts.updater.currentVersion = build::clientVersion;
    parts.launch = launchFromRunningBundle(std::move(arguments), deps.main);
    parts.terminate = deps.terminate;
    const auto clock = deps.clock;
    parts.announce = [clock](const std::string& text) {
        std::cout << HeadlessFrontEnd::line(clock->now(), "Update · " + text) << std::endl;
        Log::info("capture", "Update: " + text);
    };

    auto updates = UpdateController::create(std::move(parts));
    updates->connect(deps.later);
    return updates;
}

}  // namespace lumeno::UpdateParts
