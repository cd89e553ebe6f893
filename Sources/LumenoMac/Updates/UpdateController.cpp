/*
 * Joins the updater, the update menu item and the supervised restart. connect() hands out the
 * hooks and attach() supplies the AppDelegate, without which no restart begins. A finished install
 * calls restartForUpdate(), which starts an UpdateRelaunch built from the drain, release and
 * launch operations; changed() records and shows the states it reports, and finished() either ends
 * this instance or puts the session back. The updater and the relaunch are made on first use and
 * then kept. Their callbacks hold this controller weakly because it owns both.
 */
#include "Updates/UpdateController.h"

#include <algorithm>

#include "Controller/AppDelegate.h"
#include "UpdateActivation.h"
#include "Uuid.h"

namespace lumeno {

namespace {

using Item = StatusMenu::Item;

constexpr double releaseTimeout = 15;
constexpr const char* leasePath = "/api/device/lease/";

std::string newConnectionID() {
    auto text = Uuid::random().string();
    // std::remove only moves the kept characters forward; erase then cuts off the leftover tail.
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    return text;
}

}  // namespace

std::shared_ptr<UpdateController> UpdateController::create(Dependencies dependencies) {
    return std::shared_ptr<UpdateController>(new UpdateController(std::move(dependencies)));
}

UpdateController::UpdateController(Dependencies dependencies) : deps_(std::move(dependencies)) {}

void UpdateController::connect(SubsystemHooks& hooks) {
    // The hooks may outlive this controller. Once it is gone they do nothing, and relaunchRunning
    // answers false.
    std::weak_ptr<UpdateController> weak = shared_from_this();
    hooks.checkUpdateActivation = [weak] {
        if (auto self = weak.lock()) self->checkUpdateActivation();
    };
    hooks.startUpdater = [weak] {
        if (auto self = weak.lock()) self->startUpdater();
    };
    hooks.checkForUpdates = [weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    };
    hooks.relaunchRunning = [weak] {
        auto self = weak.lock();
        return self && self->relaunchRunning();
    };
    hooks.relaunchCancel = [weak](const std::string& message) {
        if (auto self = weak.lock()) self->relaunchCancel(message);
    };
}

void UpdateController::attach(const std::shared_ptr<AppDelegate>& app) { app_ = app; }

// MARK: - Updater and its menu item

std::shared_ptr<AutoUpdater> UpdateController::updater() {
    if (updater_) return updater_;
    std::weak_ptr<UpdateController> weak = shared_from_this();
    // Works on a copy, so deps_.updater stays as given. The main queue is always replaced by this
    // controller's own, while diagnostics and version are filled in only when unset.
    auto settings = deps_.updater;
    settings.mainQueue = deps_.main;
    if (!settings.diagnostics) settings.diagnostics = deps_.diagnostics;
    if (settings.currentVersion.empty()) settings.currentVersion = deps_.clientVersion;
    updater_ = AutoUpdater::create(
        std::move(settings),
        // Reports come from any thread; the item changes on the main queue, in report order.
        [weak, main = deps_.main](const std::string& text) {
            main->async([weak, text] {
                if (auto self = weak.lock()) self->setUpdateStatus(text);
            });
        },
        [weak] {
            // No further hop is needed here, since AutoUpdater already runs this callback on the
            // main queue it was given above.
            if (auto self = weak.lock()) self->restartForUpdate();
        });
    return updater_;
}

std::optional<std::string> UpdateController::stagedVersion() const {
    // Asks only an existing updater and does not create one, so before first use the answer is
    // empty.
    return updater_ ? updater_->stagedVersion() : std::nullopt;
}

void UpdateController::startUpdater() { updater()->start(); }

void UpdateController::checkForUpdates() {
    // With a version staged, a click on the menu item means restart, not another check. This is
    // also how a failed restart is retried.
    if (stagedVersion()) {
        restartForUpdate();
        return;
    }
    setUpdateStatus("Checking for update…");
    updater()->check(true);
}

void UpdateController::setUpdateStatus(const std::string& text) {
    // A running or failed restart has its own text in the menu item. The flag tells UpdateMenuItem
    // so; when no item comes back, the text is neither shown nor announced.
    const bool relaunchOwnsItem =
        relaunch_ && (relaunch_->running() || relaunch_->state() == UpdateRelaunch::State::failed);
    const auto item = UpdateMenuItem::forStatus(text, stagedVersion(), relaunchOwnsItem);
    if (!item) return;
    show(*item);
    announce(text);
}

void UpdateController::show(const UpdateMenuItem& item) {
    deps_.menu->setTitle(Item::update, item.title);
    std::weak_ptr<UpdateController> weak = shared_from_this();
    // The action is the same for every enabled title, because checkForUpdates() picks between
    // checking and restarting itself. A disabled item gets a null action.
    deps_.menu->setAction(Item::update, item.enabled ? std::function<void()>([weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    })
                                                     : nullptr);
}

void UpdateController::announce(const std::string& text) const {
    if (deps_.announce) deps_.announce(text);
}

// MARK: - Launch-time check

void UpdateController::checkUpdateActivation() {
    // The stored value may be absent on a first run. The record is written back only when the
    // check returns a replacement.
    const auto check = UpdateActivation::atLaunch(deps_.defaults->value(UpdateActivation::defaultsKey),
                                                  deps_.clientVersion, deps_.clock->now());
    if (check.rewrite) deps_.defaults->setValue(UpdateActivation::defaultsKey, *check.rewrite);
    if (check.interrupted) {
        const auto item = UpdateMenuItem::interrupted();
        show(item);
        announce(item.title);
    }
}

// MARK: - Supervised restart

bool UpdateController::relaunchRunning() const { return relaunch_ && relaunch_->running(); }

void UpdateController::relaunchCancel(const std::string& message) {
    // Before the first restart there is nothing to cancel, and none is created for it.
    if (relaunch_) relaunch_->cancel(message);
}

std::shared_ptr<UpdateRelaunch> UpdateController::relaunch() {
    if (relaunch_) return relaunch_;
    std::weak_ptr<UpdateController> weak = shared_from_this();
    relaunch_ = UpdateRelaunch::create(
        deps_.main, {drainOperation(), releaseOperation(), deps_.launch}, deps_.limits, deps_.overallLimit,
        [weak](UpdateRelaunch::State state, const std::optional<std::string>& message) {
            if (auto self = weak.lock()) self->changed(state, message);
        },
        [weak](bool success) {
            if (auto self = weak.lock()) self->finished(success);
        });
    return relaunch_;
}

void UpdateController::restartForUpdate() {
    auto app = app_.lock();
    // The installed callback and a menu click can both lead here, so a restart already running
    // must not be started again. Quitting also rules out a new one.
    if (!app || !stagedVersion() || app->quitting() || relaunchRunning()) return;
    // Noted before the drain, which calls stopListening(); finished() uses it to resume after a
    // failed restart. Having a token counts even when listening was not wanted at that moment.
    app->setResumeAfterUpdate(app->desiredListening() || app->api().token().has_value());
    relaunch()->start();
}

void UpdateController::changed(UpdateRelaunch::State state, const std::optional<std::string>& message) {
    const std::string raw = UpdateRelaunch::rawValue(state);
    // Saved at each state change, so that the check at the next launch can tell when a restart was
    // interrupted.
    deps_.defaults->setValue(UpdateActivation::defaultsKey,
                             UpdateActivation::record(stagedVersion(), raw, deps_.clock->now()));
    const auto item = UpdateMenuItem::forRelaunch(raw, message);
    show(item);
    announce(item.title);
}

void UpdateController::finished(bool success) {
    if (success) {
        if (deps_.diagnostics) deps_.diagnostics->record("update_relaunch");
        // The new instance, already running, takes over.
        if (deps_.terminate) deps_.terminate();
        return;
    }
    auto app = app_.lock();
    if (!app) return;
    // Cleared before capture is stopped, so that this stop is not reported to a drain that is
    // already over.
    app->setDrainCompletion(nullptr);
    app->stopCapture();
    // Quit releases the lease it holds under the current identifier; a new one would leave that
    // lease held at the service until it expires.
    if (!app->quitting()) app->setConnectionID(newConnectionID());
    if (app->resumeAfterUpdate()) app->startListening();
}

UpdateRelaunch::Operation UpdateController::drainOperation() {
    std::weak_ptr<UpdateController> weak = shared_from_this();
    return [weak](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
        auto self = weak.lock();
        auto app = self ? self->app_.lock() : nullptr;
        if (!app) {
            // With no controller there is no session to drain, so the step succeeds at once and
            // has nothing to abandon.
            done(Ok{});
            return [] {};
        }
        // The controller's stop path hands its outcome here instead of releasing the lease itself.
        app->setDrainCompletion(std::move(done));
        // The completion must be in place before this call, or a stop that ends at once would have
        // nowhere to report.
        app->stopListening();
        // Abandoning the step does not undo the stop; it only takes the completion away, so a late
        // outcome no longer reaches the relaunch.
        return [weakApp = std::weak_ptr<AppDelegate>(app)] {
            if (auto strong = weakApp.lock()) strong->setDrainCompletion(nullptr);
        };
    };
}

UpdateRelaunch::Operation UpdateController::releaseOperation() {
    std::weak_ptr<UpdateController> weak = shared_from_this();
    return [weak](UpdateRelaunch::Completion done) -> UpdateRelaunch::Abandon {
        auto self = weak.lock();
        auto app = self ? self->app_.lock() : nullptr;
        // Without a token no request is made and the step counts as done, so a signed-out copy can
        // still restart.
        if (!app || !app->api().token()) {
            done(Ok{});
            return [] {};
        }
        // The connection identifier is read when the step runs, not when the operation is built,
        // because finished() replaces it after a failed restart.
        app->api().request(leasePath + app->connectionID(), "DELETE", std::nullopt, releaseTimeout,
                           [done = std::move(done)](Result<nlohmann::json> answer) {
                               done(answer ? Status(Ok{}) : Status(answer.error()));
                           });
        // Abandoning does not cancel the request; its answer may still call done later.
        return [] {};
    };
}

}  // namespace lumeno
