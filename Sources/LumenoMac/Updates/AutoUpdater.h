#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "DiagnosticsRecorder.h"
#include "Result.h"
#include "SerialQueue.h"
#include "Service/HttpClient.h"
#include "UpdateAdmission.h"
#include "Updates/InstallModel.h"

namespace lumeno {

// Checks the service's update manifest every five minutes (and on demand), downloads an offered
// newer version over HTTPS, checks its digest, and has it installed on a worker. Status texts go
// to `status` from any thread; `installed` runs on the main queue after a successful install.
class AutoUpdater : public std::enable_shared_from_this<AutoUpdater> {
public:
    struct Manifest {
        std::string version;
        std::string download_url;
        std::string download_sha256;
        bool notarized = false;
    };

    struct Settings {
        // "/client-version.json" resolved against the service origin.
        std::string manifestURL;
        std::shared_ptr<HttpClient> http;
        SerialQueueRef mainQueue;
        // Where the install runs (a ThreadQueue of its own in the application).
        SerialQueueRef worker;
        // Unpacks, verifies and swaps one archive that must hold the given version (UpdateInstaller in
        // the application).
        std::function<Status(const std::filesystem::path& archive, const std::string& version)> install;
        // Whether `install` could install anything at all (a signing key, a known app folder); asked
        // before a download, so that nothing is downloaded that could not be installed.
        std::function<Status()> installable;
        std::shared_ptr<DiagnosticsRecorder> diagnostics;
        // Where downloaded archives are written; the system's temporary folder when empty.
        std::filesystem::path temporaryDirectory;
        std::string currentVersion;
        // A download longer than this is refused before it is complete.
        std::uint64_t maximumDownloadSize = 256ull * 1024 * 1024;
        // How this copy was installed: a system install only checks the manifest and says where a
        // newer version comes from; it never downloads what it could not install.
        InstallModel installModel = InstallModel::perUser;
    };

    using StatusHandler = std::function<void(const std::string&)>;

    static std::shared_ptr<AutoUpdater> create(Settings settings, StatusHandler status, std::function<void()> installed);

    static constexpr double checkInterval = 300;

    // Checks once now without announcing, then every five minutes.
    void start();
    void stop();
    // One check; an offered newer version is downloaded and installed.
    void check(bool announce);

    std::optional<std::string> stagedVersion() const { return updates_.stagedVersion(); }

    // Nothing when a key is missing or of another type.
    static std::optional<Manifest> decode(const std::string& body);

private:
    AutoUpdater(Settings settings, StatusHandler status, std::function<void()> installed);

    void manifestArrived(bool announce, Result<HttpClient::Response> answer);
    void downloadArrived(const Manifest& manifest, const std::filesystem::path& archive,
                         Result<HttpClient::Response> answer);
    void install(const std::filesystem::path& archive, const std::string& version);
    void report(const std::string& text) const;
    void record(const std::string& name) const;

    Settings settings_;
    StatusHandler status_;
    std::function<void()> installed_;
    WorkItemRef timer_;
    UpdateAdmission updates_;
    // The newer version a system install last named (touched only between begin() and finish()).
    std::string namedVersion_;
};

}  // namespace lumeno
