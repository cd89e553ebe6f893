/*
 * A check runs as a chain: check() requests the manifest, manifestArrived() decides whether its
 * version is wanted, downloadArrived() compares the saved archive with the manifest's digest, and
 * install() passes it to the worker queue. The steps share updates_: begin() opens a check, and
 * each way out of the chain has to call finish(). Request callbacks hold the updater strongly
 * until the answer arrives, while the repeating timer holds it weakly. Failing to get a manifest
 * is reported for announced checks only; later failures are reported either way.
 */
#include "Updates/AutoUpdater.h"

#include <algorithm>
#include <cctype>

#include "Json.h"
#include "Sha256.h"
#include "Uuid.h"

namespace lumeno {

namespace fs = std::filesystem;

namespace {

std::string lowercase(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "https://host[:port]/..." with a host: the only downloads accepted.
bool isHttpsURL(const std::string& url) {
    const std::string scheme = "https://";
    if (url.size() <= scheme.size() || lowercase(url.substr(0, scheme.size())) != scheme) return false;
    auto rest = url.substr(scheme.size());
    auto host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string::npos) return false;
    return url.find_first_of(" \t\r\n") == std::string::npos;
}

bool answered(const Result<HttpClient::Response>& answer) {
    // The manifest is small; its body stays in memory.
    return answer.ok() && answer->status == 200 && !answer->body.empty();
}

}  // namespace

std::shared_ptr<AutoUpdater> AutoUpdater::create(Settings settings, StatusHandler status,
                                                 std::function<void()> installed) {
    return std::shared_ptr<AutoUpdater>(new AutoUpdater(std::move(settings), std::move(status), std::move(installed)));
}

// updates_ reads settings_, not the moved-from parameter. This relies on settings_ being declared
// before updates_ in the class, since members are initialised in declaration order.
AutoUpdater::AutoUpdater(Settings settings, StatusHandler status, std::function<void()> installed)
    : settings_(std::move(settings)),
      status_(std::move(status)),
      installed_(std::move(installed)),
      updates_(settings_.currentVersion) {
    if (settings_.temporaryDirectory.empty()) {
        std::error_code code;
        settings_.temporaryDirectory = fs::temp_directory_path(code);
        if (code) settings_.temporaryDirectory = "/tmp";
    }
}

std::optional<AutoUpdater::Manifest> AutoUpdater::decode(const std::string& body) {
    auto json = Json::parse(body);
    if (!json || !json->is_object()) return std::nullopt;
    // The result points into json, or is null for a missing key or a value that is not a string.
    // The Manifest takes copies before json goes away.
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = json->find(key);
        return it != json->end() && it->is_string() ? &*it : nullptr;
    };
    auto version = text("version");
    auto url = text("download_url");
    auto digest = text("download_sha256");
    auto notarized = json->find("notarized");
    // notarized must be a real boolean: the string "true" or the number 1 makes the whole manifest
    // invalid.
    if (!version || !url || !digest || notarized == json->end() || !notarized->is_boolean()) return std::nullopt;
    return Manifest{version->get<std::string>(), url->get<std::string>(), digest->get<std::string>(),
                    notarized->get<bool>()};
}

void AutoUpdater::start() {
    check(false);
    // Cancelling an earlier timer first keeps a second start() from leaving two running.
    stop();
    std::weak_ptr<AutoUpdater> weak = shared_from_this();
    timer_ = settings_.mainQueue->repeating(checkInterval, [weak] {
        if (auto self = weak.lock()) self->check(false);
    });
}

// Only the timer ends here; a check already under way carries on to its own end.
void AutoUpdater::stop() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

void AutoUpdater::report(const std::string& text) const {
    if (status_) status_(text);
}

void AutoUpdater::record(const std::string& name) const {
    if (settings_.diagnostics) settings_.diagnostics->record(name);
}

void AutoUpdater::check(bool announce) {
    if (!updates_.begin()) return;
    HttpClient::Request request;
    request.method = "GET";
    request.url = settings_.manifestURL;
    request.idleTimeout = 15;
    request.totalTimeout = 45;
    // Nothing secret goes with it; a move within the service's origin is still the service.
    request.followSameOriginRedirects = true;
    auto self = shared_from_this();
    settings_.http->send(std::move(request), [self, announce](Result<HttpClient::Response> answer) {
        self->manifestArrived(announce, std::move(answer));
    });
}

void AutoUpdater::manifestArrived(bool announce, Result<HttpClient::Response> answer) {
    std::optional<Manifest> manifest;
    if (answered(answer)) manifest = decode(answer->body);
    if (!manifest) {
        if (announce) report("Update check failed");
        updates_.finish();
        return;
    }
    // The version is judged before the other fields, so a manifest that offers nothing newer is
    // not reported as invalid, whatever its address says.
    if (!updates_.isNewer(manifest->version)) {
        if (announce) {
            report(updates_.stagedVersion() ? "Update installed · takes effect next launch" : "Lumeno is up to date");
        }
        updates_.finish();
        return;
    }
    if (!manifest->notarized || !isHttpsURL(manifest->download_url)) {
        report("Update manifest is invalid");
        updates_.finish();
        return;
    }
    if (settings_.installModel == InstallModel::system) {
        // Said once per offered version by the five-minute checks, and on every check the user asks for.
        if (announce || namedVersion_ != manifest->version) report(InstallModels::packageManagerText(manifest->version));
        // With "2.0" already named, a timer check that meets "2.0" again stays quiet, but one that
        // meets "2.1" reports it.
        namedVersion_ = manifest->version;
        updates_.finish();
        return;
    }
    if (settings_.installable) {
        if (auto ready = settings_.installable(); !ready.ok()) {
            report("Update failed: " + ready.error().localizedDescription());
            updates_.finish();
            return;
        }
    }
    HttpClient::Request request;
    request.method = "GET";
    request.url = manifest->download_url;
    request.idleTimeout = 30;
    request.totalTimeout = 45;
    request.followSameOriginRedirects = true;
    // Straight to the file, never whole in memory, and never longer than an update can be.
    auto archive = settings_.temporaryDirectory / ("lumeno-update-" + Uuid::random().string() + ".zip");
    request.bodyFile = archive;
    request.maximumBodySize = settings_.maximumDownloadSize;
    auto self = shared_from_this();
    settings_.http->send(std::move(request),
                         [self, manifest = *manifest, archive](Result<HttpClient::Response> download) {
                             self->downloadArrived(manifest, archive, std::move(download));
                         });
}

void AutoUpdater::downloadArrived(const Manifest& manifest, const fs::path& archive,
                                  Result<HttpClient::Response> answer) {
    // Shared way out for failures. The removal error is ignored because the file may never have
    // been created.
    auto fail = [&](const char* text) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        report(text);
        updates_.finish();
    };
    if (!answer && answer.error().domain() == Error::posixDomain) return fail("Update could not be saved");
    std::error_code code;
    // The order matters: file_size runs only after a 200 answer, and code is read after it. A
    // missing file sets code and an empty one has size 0, so both count as a failed download.
    if (!answer || answer->status != 200 || fs::file_size(archive, code) == 0 || code) {
        return fail("Update download failed");
    }
    // Lower-casing lets the manifest write its hex digits in either case. A mismatch returns
    // before install() is reached.
    if (Sha256::fileHex(archive) != lowercase(manifest.download_sha256)) return fail("Update verification failed");
    install(archive, manifest.version);
}

void AutoUpdater::install(const fs::path& archive, const std::string& version) {
    record("update_install_started");
    auto self = shared_from_this();
    settings_.mainQueue->async([self] { self->report("Installing Lumeno update…"); });
    settings_.worker->async([self, archive, version] {
        // Without an installer the result is an error, so the version is not marked as staged.
        Status result = self->settings_.install ? self->settings_.install(archive, version)
                                                : Status(Error::make("LumenoUpdate", 1, "No installer"));
        if (result.ok()) {
            // This has to precede the report and the installed callback: UpdateController reads
            // stagedVersion() when it shows the text, and refuses to restart without one.
            self->updates_.installed(version);
            self->record("update_staged");
            self->report("Update installed · restarting…");
            self->settings_.mainQueue->async([self] {
                if (self->installed_) self->installed_();
            });
        } else {
            self->report("Update failed: " + result.error().localizedDescription());
        }
        std::error_code ignored;
        fs::remove(archive, ignored);
        // Closing the check last keeps it open while the archive is still being installed and
        // removed.
        self->updates_.finish();
    });
}

}  // namespace lumeno
