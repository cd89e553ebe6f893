#include "App/UpdateParts.h"

#include <unistd.h>

#include <iostream>

#include "BuildSettings.h"
#include "Log.h"
#include "Platform/AsioHttpClient.h"
#include "Platform/HeadlessFrontEnd.h"
#include "Service/ServiceOrigin.h"
#include "ThreadQueue.h"
#include "UpdateLauncher.h"
#include "Updates/InstallModel.h"
#include "Updates/UpdateInstaller.h"

namespace lumeno::UpdateParts {

namespace {

using Bundle = Result<std::filesystem::path>;

// Into the folder this instance started from, with the build's signing key.
UpdateInstaller::Settings installerSettings(const std::filesystem::path& bundle) {
    UpdateInstaller::Settings settings;
    settings.currentBundle = bundle;
    settings.publicKey = build::updatePublicKey;
    settings.applicationIdentifier = build::applicationIdentifier;
    settings.currentVersion = build::clientVersion;
    return settings;
}

std::function<Status(const std::filesystem::path&, const std::string&)> installer(Bundle bundle) {
    return [bundle = std::move(bundle)](const std::filesystem::path& archive, const std::string& version) -> Status {
        if (!bundle) return bundle.error();
        return UpdateInstaller(installerSettings(*bundle)).install(archive, version);
    };
}

std::function<Status()> installable(Bundle bundle) {
    return [bundle = std::move(bundle)]() -> Status {
        if (!bundle) return bundle.error();
        return UpdateInstaller(installerSettings(*bundle)).ready();
    };
}

// The launch step: the folder this instance started from now holds the new version.
UpdateRelaunch::Operation launcher(Bundle bundle, std::vector<std::string> arguments, SerialQueueRef main) {
    return [bundle = std::move(bundle), arguments = std::move(arguments),
            main](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
        if (!bundle) {
            done(bundle.error());
            return [] {};
        }
        return UpdateLauncher::operation(*bundle, arguments, main)(std::move(done));
    };
}

}  // namespace

std::shared_ptr<UpdateController> wire(AppDelegate::Dependencies& deps, std::shared_ptr<ThreadQueue> network,
                                       const std::optional<std::string>& caFile, const std::string& baseURL,
                                       std::vector<std::string> arguments) {
    // Found once, at start: after an install this process's own executable is the removed old one.
    const auto bundle = UpdateInstaller::runningBundle();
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
    parts.updater.http = std::make_shared<AsioHttpClient>(std::move(network), worker, AsioHttpClient::Configuration{caFile});
    parts.updater.worker = worker;
    parts.updater.install = installer(bundle);
    parts.updater.installable = installable(bundle);
    parts.updater.currentVersion = build::clientVersion;
    // The package's copy, and any copy that is not the user's own, leaves updates to the package manager.
    // A run from a build tree keeps the updater, whose install then says why it cannot install.
    if (bundle) parts.updater.installModel = InstallModels::of(*bundle, ::geteuid(), InstallModels::installedBundle());
    parts.launch = launcher(bundle, std::move(arguments), deps.main);
    parts.terminate = deps.terminate;
    const auto clock = deps.clock;
    parts.announce = [clock](const std::string& text) {
        std::cout << HeadlessFrontEnd::line(clock->now(), "Update · " + text) << std::endl;
        Log::info("capture", "Update: " + text);
    };

    auto updates = UpdateController::create(std::move(parts));
    updates->connect(deps.hooks);
    return updates;
}

}  // namespace lumeno::UpdateParts
