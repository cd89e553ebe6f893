/*
 * Turns QtKeychain's asynchronous jobs into blocking reads, writes and deletions. Each store
 * method gives `run` a small factory; `run` posts it to the keychain thread and sleeps until the
 * job's finished signal fills a shared Outcome or the time limit passes. The method then maps that
 * Outcome to a value, a success or an Error. The thread starts with the first call and is stopped
 * by a Qt post routine, after which calls fail at once instead of waiting.
 */
#include "Platform/SecretServiceStore.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QThread>
#include <qt6keychain/keychain.h>

#include "CrashHandler.h"
#include "Platform/QtTaskHandoff.h"

namespace lumeno {

namespace {

constexpr const char* domain = "QtKeychain";

// Owned jointly by the waiting caller and the job's finished handler, so a job that ends after the
// time-out still writes to live memory. `mutex` guards the fields below once the job has been
// posted.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    // Tells a time-out from an error the job itself reported: `failure` turns only the former into
    // CredentialStore::noAnswer.
    bool unanswered = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
};

struct KeychainThread {
    QThread* thread = nullptr;
    QObject* context = nullptr;
    std::unique_ptr<QtTaskHandoff> handoff;
};

// Guards the pointer and the thread inside it. A null pointer means never started; a set pointer
// with a null `thread` means stopped for good.
std::mutex threadMutex;
KeychainThread* keychainThread = nullptr;

// Waits for the thread's event loop to end. The struct and its handoff stay allocated, so a
// handoff pointer given out earlier remains valid.
void stopKeychainThread() {
    std::lock_guard lock(threadMutex);
    if (!keychainThread) return;
    keychainThread->thread->quit();
    keychainThread->thread->wait();
    // Jobs that never finished may still point at the context; it goes with the process.
    delete keychainThread->thread;
    keychainThread->thread = nullptr;
}

// The thread every QtKeychain job of the process runs on: its executor must stay on one living thread.
QtTaskHandoff* keychainHandoff() {
    std::lock_guard lock(threadMutex);
    if (!keychainThread) {
        keychainThread = new KeychainThread();
        keychainThread->thread = new QThread();
        keychainThread->thread->setObjectName("lumeno.keychain");
        // Has no parent, because Qt refuses to move an object with a parent to another thread.
        keychainThread->context = new QObject();
        keychainThread->context->moveToThread(keychainThread->thread);
        keychainThread->handoff = std::make_unique<QtTaskHandoff>(keychainThread->context);
        // Connected before start(), so the signal cannot be missed. With no receiver object the
        // lambda runs on the new thread itself.
        QObject::connect(keychainThread->thread, &QThread::started, [] { CrashHandler::prepareThread(); });
        keychainThread->thread->start();
        qAddPostRoutine(stopKeychainThread);
    }
    return keychainThread->thread ? keychainThread->handoff.get() : nullptr;
}

// Runs the job made by `make` (for `account`, when one is given) on the keychain thread and waits for it, at
// most `timeout` seconds.
std::shared_ptr<Outcome> run(const std::function<QKeychain::Job*()>& make, const std::string& account, double timeout) {
    auto outcome = std::make_shared<Outcome>();
    QtTaskHandoff* handoff = keychainHandoff();
    if (!handoff) {
        outcome->done = true;
        outcome->error = QKeychain::NoBackendAvailable;
        outcome->errorString = "The keychain thread has stopped";
        return outcome;
    }
    // Captures copies, since the closure may run after the caller has timed out and returned.
    handoff->post([make, outcome, key = QString::fromStdString(account)] {
        QKeychain::Job* job = make();
        if (!key.isEmpty()) job->setKey(key);
        job->setAutoDelete(true);
        // Connected before start(), so that even a job that finishes at once is noticed.
        QObject::connect(job, &QKeychain::Job::finished, job, [outcome](QKeychain::Job* finished) {
            std::lock_guard lock(outcome->mutex);
            outcome->error = finished->error();
            outcome->errorString = finished->errorString();
            // The cast gives null for write and delete jobs, whose `data` stays empty.
            if (auto* reader = qobject_cast<QKeychain::ReadPasswordJob*>(finished)) outcome->data = reader->binaryData();
            outcome->done = true;
            outcome->changed.notify_all();
        });
        job->start();
    });
    std::unique_lock lock(outcome->mutex);
    auto limit = std::chrono::duration<double>(timeout);
    // The predicate covers a job that finished before the wait began, as well as spurious
    // wake-ups.
    if (!outcome->changed.wait_for(lock, limit, [&] { return outcome->done; })) {
        // The job is not cancelled: a write reported as unanswered may still take effect later.
        outcome->done = true;
        outcome->unanswered = true;
        outcome->error = QKeychain::OtherError;
        outcome->errorString = QString("The Secret Service did not answer within %1 s").arg(timeout);
    }
    return outcome;
}

// Call with the outcome's mutex held.
Error failure(const Outcome& outcome) {
    if (outcome.unanswered) return CredentialStore::noAnswer(outcome.errorString.toStdString());
    return Error::make(domain, outcome.error, outcome.errorString.toStdString());
}

}  // namespace

SecretServiceStore::SecretServiceStore(double timeout, std::string account)
    : timeout_(timeout), account_(std::move(account)) {}

Result<std::optional<std::string>> SecretServiceStore::read(const std::string& service) {
    auto outcome = run([name = QString::fromStdString(service)] { return new QKeychain::ReadPasswordJob(name); },
                       account_, timeout_);
    // Needed even though `run` has returned: after a time-out the handler may still be writing
    // here.
    std::lock_guard lock(outcome->mutex);
    // A missing entry is a success without a value, so callers can tell it from a store that
    // failed.
    if (outcome->error == QKeychain::EntryNotFound) return std::optional<std::string>();
    if (outcome->error != QKeychain::NoError) return failure(*outcome);
    return std::optional<std::string>(outcome->data.toStdString());
}

Status SecretServiceStore::write(const std::string& service, const std::string& secret) {
    auto outcome = run(
        [name = QString::fromStdString(service), text = QString::fromStdString(secret)] {
            // Stored as text, so the item reads the same in every Secret Service tool.
            auto* job = new QKeychain::WritePasswordJob(name);
            job->setTextData(text);
            return job;
        },
        account_, timeout_);
    std::lock_guard lock(outcome->mutex);
    if (outcome->error != QKeychain::NoError) return failure(*outcome);
    return Ok{};
}

Status SecretServiceStore::remove(const std::string& service) {
    auto outcome = run([name = QString::fromStdString(service)] { return new QKeychain::DeletePasswordJob(name); },
                       account_, timeout_);
    std::lock_guard lock(outcome->mutex);
    // Deleting an entry that does not exist counts as done, so a repeated remove succeeds.
    if (outcome->error != QKeychain::NoError && outcome->error != QKeychain::EntryNotFound) return failure(*outcome);
    return Ok{};
}

}  // namespace lumeno
