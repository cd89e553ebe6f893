#include "Controller/AppDelegate.h"

#include "PlatformWords.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <utility>

#include "Controller/StatusLine.h"
#include "DiagnosticEvidence.h"

namespace lumeno {

namespace {

using Item = StatusMenu::Item;
using nlohmann::json;

// `text` as a finished sentence: a period is added unless it already ends like one.
std::string sentence(const std::string& text) {
    for (const char* end : {".", "!", "?", "…"}) {
        if (text.ends_with(end)) return text;
    }
    return text + ".";
}

constexpr double requestTimeout = 15;
constexpr double longPollTimeout = 35;
constexpr const char* longPollPath = "/api/device/preference?wait_enabled_ms=25000";
constexpr const char* leasePath = "/api/device/lease/";
constexpr const char* connectionGuideKey = "didShowConnectionGuide";
constexpr const char* waveformDescription = "Lumeno";

const std::string* stringField(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

std::string hyphensRemoved(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

const char* flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Dependencies dependencies) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(dependencies)));
}

AppDelegate::AppDelegate(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      api_(deps_.api),
      menu_(deps_.menu),
      main_(deps_.main),
      clock_(deps_.clock),
      connectionID_(hyphensRemoved(Uuid::random().string())) {
    if (!deps_.microphone) deps_.microphone = std::make_shared<MicrophonePermission>();
}

// MARK: - Helpers

void AppDelegate::onMain(std::function<void(AppDelegate&)> body) {
    main_->async([self = weak(), body = std::move(body)] {
        if (auto strong = self.lock()) body(*strong);
    });
}

void AppDelegate::request(const std::string& path, const std::string& method, const std::optional<json>& body,
                          double timeout, std::function<void(AppDelegate&, Result<json>)> answer) {
    api_->request(path, method, body, timeout,
                  [self = weak(), main = main_, answer = std::move(answer)](Result<json> result) {
                      main->async([self, answer, result = std::move(result)]() mutable {
                          if (auto strong = self.lock()) answer(*strong, std::move(result));
                      });
                  });
}

void AppDelegate::record(const std::string& name, const std::map<std::string, std::string>& fields) {
    if (deps_.diagnostics) deps_.diagnostics->record(name, fields);
}

void AppDelegate::cancelReconnect() {
    if (reconnectWorkItem_) reconnectWorkItem_->cancel();
    reconnectWorkItem_.reset();
}

void AppDelegate::showConnectExactlyWithoutToken() { menu_->setHidden(Item::connect, api_->token().has_value()); }

std::string AppDelegate::timeStamp() const {
    const auto seconds = static_cast<std::time_t>(std::floor(clock_->now()));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64] = {};
    // The locale's short date and its time with seconds.
    if (std::strftime(text, sizeof text, "%x %X", &local) == 0) return {};
    return text;
}

void AppDelegate::requestTermination() {
    if (terminateRequested_) return;
    terminateRequested_ = true;
    if (deps_.terminate) deps_.terminate();
}

std::string AppDelegate::diagnosticsFolder() const { return deps_.homeFolder + "/Library/Logs/Lumeno"; }

std::string AppDelegate::recoveryAudioFolder() const {
    return deps_.homeFolder + "/Library/Application Support/Lumeno/Recovery Audio";
}

std::string AppDelegate::crashReportsFolder() const { return deps_.homeFolder + "/Library/Logs/DiagnosticReports"; }

// MARK: - Launch and lifecycle

void AppDelegate::applicationDidFinishLaunching() {
    record("application_ready", {{"os", deps_.osVersion}});

    diagnosticTimer_ = main_->repeating(heartbeatInterval, [self = weak()] {
        if (auto strong = self.lock()) strong->heartbeat();
    });

    const auto action = [this](void (AppDelegate::*method)()) {
        return [self = weak(), method] {
            if (auto strong = self.lock()) ((*strong).*method)();
        };
    };
    const auto hooked = [](const std::function<void()>& hook) {
        return [hook] {
            if (hook) hook();
        };
    };
    menu_->setIcon(StatusMenu::Icon::waveform, waveformDescription);
    menu_->setAction(Item::status, nullptr);
    menu_->setAction(Item::captureDetails, hooked(deps_.hooks.showCaptureDetails));
    menu_->setAction(Item::connect, action(&AppDelegate::connectDevice));
    menu_->setAction(Item::loginItem, hooked(deps_.hooks.repairLoginItem));
    menu_->setAction(Item::audioRecovery, hooked(deps_.hooks.toggleAudioRecovery));
    menu_->setAction(Item::devices, action(&AppDelegate::openDevices));
    menu_->setAction(Item::update, hooked(deps_.hooks.checkForUpdates));
    menu_->setAction(Item::recentAudio, action(&AppDelegate::openRecoveryAudio));
    menu_->setAction(Item::diagnosticLogs, action(&AppDelegate::openDiagnostics));
    menu_->setAction(Item::crashReports, action(&AppDelegate::openCrashReports));
    menu_->setAction(Item::quit, action(&AppDelegate::quit));
    if (deps_.hooks.refreshAudioRecoveryMenu) deps_.hooks.refreshAudioRecoveryMenu();
    menu_->attach();

    if (deps_.sleepWake) {
        deps_.sleepWake->start(action(&AppDelegate::willSleep), action(&AppDelegate::didWake));
    }

    auto token = deps_.keychain ? deps_.keychain->load() : std::nullopt;
    if (deps_.connectAtLaunch) token.reset();
    api_->setToken(token);
    if (token) menu_->setHidden(Item::connect, true);

    syncDiagnostics();
    if (deps_.hooks.ensureLoginItem) deps_.hooks.ensureLoginItem();
    if (deps_.hooks.checkUpdateActivation) deps_.hooks.checkUpdateActivation();
    if (deps_.hooks.retireLegacyCommandConnection) deps_.hooks.retireLegacyCommandConnection();
    if (deps_.hooks.startUpdater) deps_.hooks.startUpdater();

    if (token) {
        main_->asyncAfter(1, action(&AppDelegate::startListening));
    } else if (deps_.connectAtLaunch) {
        main_->async(action(&AppDelegate::connectDevice));
    } else {
        main_->async(action(&AppDelegate::showFirstRunGuide));
    }
}

void AppDelegate::applicationWillTerminate() {
    if (diagnosticTimer_) diagnosticTimer_->cancel();
    if (deps_.hooks.diagnosticsFinish) deps_.hooks.diagnosticsFinish();
}

void AppDelegate::heartbeat() {
    syncDiagnostics();
    if (deps_.hooks.refreshAudioRecoveryMenu) deps_.hooks.refreshAudioRecoveryMenu();
    record("main_loop_heartbeat", {{"listening", flag(listening_)}, {"desired", flag(desiredListening_)}});
}

void AppDelegate::syncDiagnostics() {
    if (!deps_.hooks.diagnosticsSync) return;
    deps_.hooks.diagnosticsSync([self = weak(), main = main_](const std::string& text) {
        main->async([self, text] {
            if (auto strong = self.lock()) strong->menu_->setTitle(Item::diagnosticStatus, text);
        });
    });
}

void AppDelegate::setStatusObserver(std::function<void(const std::string&, const std::string&)> observer) {
    statusObserver_ = std::move(observer);
}

void AppDelegate::setStatus(const std::string& text) {
    // Always through the queue, so that changes apply in the order they were asked for.
    main_->async([self = weak(), text] {
        if (auto strong = self.lock()) strong->applyStatus(text);
    });
}

void AppDelegate::applyStatus(const std::string& text) {
    fullCaptureStatus_ = text;
    ++statusRevision_;
    const auto line = StatusLine::menuLine(text);
    menu_->setTitle(Item::status, line);
    showConnectExactlyWithoutToken();
    if (statusObserver_) statusObserver_(text, line);
}

void AppDelegate::willSleep() {
    record("device_sleep");
    if (deps_.hooks.audioRecoveryReset) deps_.hooks.audioRecoveryReset(uptime());
    recovery_.sleep();
    if (deps_.hooks.relaunchCancel) deps_.hooks.relaunchCancel("Update restart interrupted by sleep — click to retry");
    cancelReconnect();
    // A drain cut short by sleep reports nothing more, so the stop it belongs to (Quit) completes here.
    const bool drainCutShort = live_ && !desiredListening_;
    stopCapture();
    if (drainCutShort) finishStop(std::nullopt);
    setStatus(sleepingStatus);
}

void AppDelegate::didWake() {
    record("device_wake");
    recovery_.wake();
    if (deps_.hooks.audioRecoveryReset) deps_.hooks.audioRecoveryReset(uptime());
    if (!desiredListening_) {
        setStatus("Paused");
        return;
    }
    setStatus("Waking microphone…");
    main_->asyncAfter(wakeDelay, [self = weak(), generation = recovery_.generation()] {
        auto strong = self.lock();
        if (strong && strong->recovery_.accepts(generation) && strong->desiredListening_) strong->enableAndLease();
    });
}

void AppDelegate::quit() {
    // A second Quit must not send a second lease release.
    if (quitting_) return;
    record("quit_requested");
    quitting_ = true;
    resumeAfterUpdate_ = false;
    if (deps_.hooks.relaunchCancel) deps_.hooks.relaunchCancel("Update restart cancelled by Quit");
    stopListening();
}

void AppDelegate::openDiagnostics() { deps_.workspace->openFolder(diagnosticsFolder()); }

void AppDelegate::openRecoveryAudio() { deps_.workspace->openFolder(recoveryAudioFolder()); }

void AppDelegate::openCrashReports() { deps_.workspace->openFolder(crashReportsFolder()); }

void AppDelegate::openDevices() {
    auto url = api_->baseURL();
    while (!url.empty() && url.back() == '/') url.pop_back();
    deps_.workspace->openURL(url + "/");
}

// MARK: - Listening loop

void AppDelegate::startListening() {
    if (deps_.hooks.audioRecoveryReset) deps_.hooks.audioRecoveryReset(uptime());
    const bool relaunching = deps_.hooks.relaunchRunning && deps_.hooks.relaunchRunning();
    if (!api_->token() || desiredListening_ || relaunching || quitting_) return;
    desiredListening_ = true;
    reconnectAttempt_ = 0;
    cancelReconnect();
    menu_->setHidden(Item::connect, true);
    setStatus("Requesting microphone…");
    deps_.microphone->request([self = weak(), main = main_](bool) {
        main->async([self] {
            if (auto strong = self.lock()) strong->enableAndLease();
        });
    });
}

void AppDelegate::enableAndLease() {
    if (!desiredListening_ || listening_ || recovery_.sleeping()) return;
    if (!deps_.microphone->granted()) {
        scheduleReconnect(
            Error::make("LumenoMicrophone", 1,
                        std::string("Microphone access denied. Allow Lumeno in ") + PlatformWords::approvalPrompt));
        return;
    }
    const auto generation = recovery_.generation();
    request("/api/device/preference", "PUT", json{{"enabled", true}}, requestTimeout,
            [generation](AppDelegate& self, Result<json> preference) {
                if (!self.desiredListening_ || !self.recovery_.accepts(generation)) return;
                if (!preference) {
                    self.scheduleReconnect(preference.error());
                    return;
                }
                self.request("/api/device/lease", "POST", json{{"connection_id", self.connectionID_}}, requestTimeout,
                             [generation](AppDelegate& me, Result<json> lease) {
                                 // A second answer in the same attempt must not start a second session.
                                 if (!me.desiredListening_ || !me.recovery_.accepts(generation) || me.listening_) {
                                     return;
                                 }
                                 if (!lease) {
                                     me.scheduleReconnect(lease.error());
                                     return;
                                 }
                                 me.cancelReconnect();
                                 me.listening_ = true;
                                 me.hasEstablishedLease_ = true;
                                 me.setStatus("Connecting microphone…");
                                 if (me.leaseTimer_) me.leaseTimer_->cancel();
                                 me.leaseTimer_ = me.main_->repeating(leaseRenewalInterval, [weakSelf = me.weak()] {
                                     if (auto strong = weakSelf.lock()) strong->renewLease();
                                 });
                                 me.startLiveCapture();
                             });
            });
}

void AppDelegate::waitForEnable() {
    if (!desiredListening_ || listening_ || recovery_.sleeping()) return;
    const double started = uptime();
    // However the loop got here, the service is asked at most once a second.
    if (lastLongPoll_ && started < *lastLongPoll_ + 1) {
        pollAgainAfter(*lastLongPoll_ + 1 - started);
        return;
    }
    lastLongPoll_ = started;
    const auto generation = recovery_.generation();
    request(longPollPath, "GET", std::nullopt, longPollTimeout,
            [generation, started](AppDelegate& self, Result<json> answer) {
                self.handleLongPoll(generation, started, std::move(answer));
            });
}

void AppDelegate::handleLongPoll(const Uuid& generation, double started, Result<json> answer) {
    if (!desiredListening_ || listening_ || !recovery_.accepts(generation)) return;
    if (!answer) {
        // The feed still switched off, told as a refusal: the pause goes on, and is recorded once.
        if (!CaptureRecovery::feedDisabled(answer.error())) {
            scheduleReconnect(answer.error());
            return;
        }
    } else if (const auto& body = *answer; body.is_object()) {
        const auto enabled = body.find("enabled");
        if (enabled != body.end() && enabled->is_boolean() && enabled->get<bool>()) {
            enableAndLease();
            return;
        }
    }
    // An answer that came at once is repeated a second after it was asked, a held one at once.
    pollAgainAfter(std::max(0.0, started + 1 - uptime()));
}

void AppDelegate::pollAgainAfter(double delay) {
    cancelReconnect();
    reconnectWorkItem_ = main_->asyncAfter(delay, [self = weak()] {
        if (auto strong = self.lock()) strong->waitForEnable();
    });
}

void AppDelegate::renewLease() {
    if (!listening_ || leaseRenewalInFlight_) return;
    leaseRenewalInFlight_ = true;
    const auto generation = recovery_.generation();
    const auto session = live_;
    const double started = uptime();
    request(leasePath + connectionID_, "PUT", std::nullopt, requestTimeout,
            [generation, session, started](AppDelegate& self, Result<json> answer) {
                if (!self.recovery_.accepts(generation)) return;
                self.leaseRenewalInFlight_ = false;
                if (!answer) {
                    if (session) {
                        session->handleLeaseFailure(answer.error(), started);
                    } else {
                        self.scheduleReconnect(answer.error());
                    }
                    return;
                }
                if (session) session->observeBackend(*answer, started);
            });
}

void AppDelegate::startLiveCapture() {
    const auto token = api_->token();
    if (!token || recovery_.sleeping() || !desiredListening_) return;
    if (live_) {
        // Never two sessions at once.
        auto previous = std::move(live_);
        live_.reset();
        previous->cancel();
    }
    liveID_ = Uuid::random();
    setStatus("Connecting live transcription…");
    auto made = deps_.sessions->make(*token, connectionID_, sessionCallbacks(liveID_));
    if (!made) {
        scheduleReconnect(made.error());
        return;
    }
    live_ = std::move(made.value());
    live_->start();
}

CaptureSessionCallbacks AppDelegate::sessionCallbacks(const Uuid& id) {
    // Each callback acts only while its session is the current one, and only on the main queue.
    const auto guarded = [self = weak(), main = main_, id](std::function<void(AppDelegate&)> body) {
        auto run = [self, id, body = std::move(body)] {
            auto strong = self.lock();
            if (strong && strong->liveID_ == id) body(*strong);
        };
        if (main->isCurrent()) {
            run();
        } else {
            main->async(std::move(run));
        }
    };

    CaptureSessionCallbacks callbacks;
    callbacks.onReady = [guarded] {
        guarded([](AppDelegate& self) {
            if (!self.desiredListening_) return;
            self.recovery_.captureReady(self.uptime());
            if (self.deps_.hooks.audioRecoveryReady) self.deps_.hooks.audioRecoveryReady(self.uptime());
            if (self.audioRecoveryAwaitingCapture_) {
                self.audioRecoveryAwaitingCapture_ = false;
                self.record("capture_reconnect", {{"stage", "audio_service_capture_restored"}});
            }
            self.menu_->setIcon(StatusMenu::Icon::waveform, waveformDescription);
            self.setStatus("Listening");
        });
    };
    callbacks.onFailure = [guarded](const Error& error) {
        guarded([error](AppDelegate& self) {
            if (self.desiredListening_) {
                self.scheduleReconnect(error);
            } else {
                self.finishStop(error);
            }
        });
    };
    callbacks.onComplete = [guarded] {
        guarded([](AppDelegate& self) {
            if (self.desiredListening_) {
                self.scheduleReconnect(Error::make("LumenoCapture", 1, "Capture ended"));
            } else {
                self.finishStop(std::nullopt);
            }
        });
    };
    callbacks.onNetworkStatus = [guarded](const std::string& text) {
        guarded([text](AppDelegate& self) {
            self.lastCaptureFailure_ = self.timeStamp() + "\n" + text;
            self.setStatus(text);
        });
    };
    callbacks.onRotate = [guarded] {
        guarded([](AppDelegate& self) { self.setStatus("Renewing connection · microphone stays active"); });
    };
    callbacks.onReconfigure = [guarded] {
        guarded([](AppDelegate& self) { self.setStatus("Microphone changed · restoring audio…"); });
    };
    callbacks.onInputSilence = [guarded](bool silent) {
        guarded([silent](AppDelegate& self) {
            self.setStatus(silent ? std::string("No input signal · waiting for sound. If you are speaking, check the "
                                                "selected microphone, mute state, and ") +
                                        PlatformWords::laptopLid + "."
                                  : std::string("Listening"));
        });
    };
    return callbacks;
}

void AppDelegate::scheduleReconnect(const Error& error) {
    if (CaptureRecovery::feedDisabled(error) && desiredListening_ && !recovery_.sleeping()) {
        record("capture_paused", {{"stage", "feed_disabled"}});
        stopCapture();
        cancelReconnect();
        // A switched-off feed is not a fault.
        menu_->setIcon(StatusMenu::Icon::waveform, waveformDescription);
        setStatus(feedDisabledStatus);
        waitForEnable();
        return;
    }

    lastCaptureFailure_ = timeStamp() + "\n" + DiagnosticEvidence::details(error);
    record("capture_reconnect", DiagnosticEvidence::failure(error));
    menu_->setIcon(StatusMenu::Icon::microphoneFailed, "Microphone capture failed");
    if (!desiredListening_ || recovery_.sleeping()) return;

    const double delay = recovery_.captureFailed(uptime());

    if (error.domain() == "Lumeno" && (error.code() == 401 || error.code() == 410 || error.code() == 422)) {
        // The token is no longer valid: stop until this computer is connected again.
        desiredListening_ = false;
        cancelReconnect();
        stopCapture();
        api_->setToken(std::nullopt);
        menu_->setHidden(Item::connect, false);
        setStatus(error.localizedDescription());
        return;
    }

    if (deps_.hooks.recoverAudioService && deps_.hooks.recoverAudioService(error)) return;

    stopCapture();
    cancelReconnect();
    reconnectAttempt_ = recovery_.retryAttempt();
    const auto seconds = std::to_string(static_cast<std::int64_t>(delay));
    std::string text;
    if (hasEstablishedLease_) {
        text = sentence(DiagnosticEvidence::summary(error)) + " Retrying in " + seconds + "s…";
    } else if (reconnectAttempt_ <= 2) {
        text = "Connecting… retrying in " + seconds + "s";
    } else {
        text = "Connection unavailable. Retrying in " + seconds + "s…";
    }
    setStatus(text);
    reconnectWorkItem_ = main_->asyncAfter(delay, [self = weak()] {
        if (auto strong = self.lock()) strong->enableAndLease();
    });
}

void AppDelegate::stopCapture() {
    recovery_.invalidate();
    liveID_ = Uuid::random();
    leaseRenewalInFlight_ = false;
    if (live_) {
        auto session = std::move(live_);
        live_.reset();
        session->cancel();
    }
    listening_ = false;
    if (leaseTimer_) leaseTimer_->cancel();
    leaseTimer_.reset();
    showConnectExactlyWithoutToken();
}

void AppDelegate::handOverCapture() {
    stopCapture();
    cancelReconnect();
}

void AppDelegate::noteCaptureFailure(const std::string& text) { lastCaptureFailure_ = timeStamp() + "\n" + text; }

void AppDelegate::stopListening() {
    if (deps_.hooks.audioRecoveryReset) deps_.hooks.audioRecoveryReset(uptime());
    desiredListening_ = false;
    reconnectAttempt_ = 0;
    cancelReconnect();
    showConnectExactlyWithoutToken();
    if (live_) {
        setStatus("Finishing last words…");
        live_->stop();
    } else {
        finishStop(std::nullopt);
    }
}

void AppDelegate::finishStop(const std::optional<Error>& error) {
    stopCapture();
    setStatus(error ? error->localizedDescription() : std::string("Paused"));
    if (drainCompletion_) {
        auto completion = std::move(drainCompletion_);
        drainCompletion_ = nullptr;
        completion(error ? Status(*error) : Status(Ok{}));
        return;
    }
    request(leasePath + connectionID_, "DELETE", std::nullopt, requestTimeout, [](AppDelegate& self, Result<json>) {
        if (self.quitting_) self.requestTermination();
    });
}

// MARK: - Device connection

bool AppDelegate::isBrowserURL(const std::string& text) {
    // Only web pages go to the browser: a service answer must not make the desktop run another handler.
    std::string lower;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
        lower += static_cast<char>(std::tolower(byte));
    }
    for (const std::string scheme : {"https://", "http://"}) {
        if (lower.compare(0, scheme.size(), scheme) == 0) {
            const auto rest = lower.substr(scheme.size());
            const auto end = rest.find_first_of("/?#");
            const auto authority = rest.substr(0, end);
            const auto at = authority.rfind('@');
            const auto host = at == std::string::npos ? authority : authority.substr(at + 1);
            return !host.empty() && host[0] != ':';
        }
    }
    return false;
}

void AppDelegate::connectDevice() {
    setStatus("Creating secure connection…");
    const auto name = deps_.computerName ? deps_.computerName() : std::string("Mac");
    request("/api/devices/start", "POST", json{{"device_name", name.empty() ? std::string("Mac") : name}},
            requestTimeout, [](AppDelegate& self, Result<json> answer) {
                if (!answer) {
                    self.setStatus(answer.error().localizedDescription());
                    return;
                }
                const auto* id = stringField(*answer, "connection_id");
                const auto* secret = stringField(*answer, "device_secret");
                const auto* url = stringField(*answer, "verification_url");
                if (!id || !secret || !url || !isBrowserURL(*url)) {
                    self.setStatus("Invalid connection response");
                    return;
                }
                self.deps_.workspace->openURL(*url);
                self.poll(*id, *secret, self.clock_->now() + connectionTimeLimit);
            });
}

void AppDelegate::poll(const std::string& id, const std::string& secret, double deadline) {
    if (clock_->now() >= deadline) {
        setStatus("Connection timed out");
        return;
    }
    request("/api/devices/status", "POST", json{{"connection_id", id}, {"device_secret", secret}}, requestTimeout,
            [id, secret, deadline](AppDelegate& self, Result<json> answer) {
                if (!answer) {
                    self.setStatus(answer.error().localizedDescription());
                    return;
                }
                const auto* status = stringField(*answer, "status");
                const std::string state = status ? *status : std::string();
                const auto* token = stringField(*answer, "capture_token");
                if (state == "connected" && token) {
                    if (self.deps_.keychain) self.deps_.keychain->save(*token);
                    self.api_->setToken(*token);
                    self.setStatus("Connected");
                    self.startListening();
                    return;
                }
                if (state == "pending" || state == "approved") {
                    self.main_->asyncAfter(connectionPollInterval, [weakSelf = self.weak(), id, secret, deadline] {
                        if (auto strong = weakSelf.lock()) strong->poll(id, secret, deadline);
                    });
                    return;
                }
                self.setStatus("Connection " + state);
            });
}

void AppDelegate::showFirstRunGuide() {
    if (deps_.defaults->boolForKey(connectionGuideKey)) return;
    // Counted as shown before it is shown, so that an alert dismissed in any way is never repeated.
    deps_.defaults->setBool(connectionGuideKey, true);
    deps_.alerts->activateIgnoringOtherApps();
    const int choice = deps_.alerts->runModal(
        {"Lumeno is ready",
         std::string("Look for the waveform icon in your ") + PlatformWords::panel + ". Connect " +
             PlatformWords::thisComputer + " once, then Lumeno will listen automatically.",
         {std::string("Connect ") + PlatformWords::thisComputerTitle, "Later"}});
    if (choice == 0) connectDevice();
}

}  // namespace lumeno
