#include "Platform/NetworkThread.h"

#include <QObject>
#include <QThread>

#include <openssl/crypto.h>

#include "CrashHandler.h"

namespace lumeno {

std::shared_ptr<NetworkThread> NetworkThread::create(const std::string& name) {
    std::shared_ptr<NetworkThread> created(new NetworkThread(new QThread(), new QObject()));
    created->thread_->setObjectName(QString::fromStdString(name));
    created->context_->moveToThread(created->thread_);
    QObject::connect(created->thread_, &QThread::started, [] { CrashHandler::prepareThread(); });
    created->thread_->start();
    return created;
}

NetworkThread::NetworkThread(QThread* thread, QObject* context) : thread_(thread), context_(context), handoff_(context) {}

NetworkThread::~NetworkThread() {
    const bool joined = !isCurrent();
    // Work posted earlier still runs; then the adapters' remaining objects go with the context.
    run([this, joined] {
        delete context_;
        context_ = nullptr;
        // OpenSSL keeps per-thread state (its random generators) that its thread-exit hook does not
        // always free when several threads end close together. Released here, while the owner waits
        // for this thread; a thread released on its own may still be ending when the process exits
        // and OpenSSL is torn down, so it is left to the hook.
        if (joined) OPENSSL_thread_stop();
    });
    thread_->quit();
    if (joined) {
        thread_->wait();
        delete thread_;
    } else {
        // Released on its own thread: the thread object must outlive its event loop.
        QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    }
}

void NetworkThread::post(std::function<void()> task) { handoff_.post(std::move(task)); }

void NetworkThread::run(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    handoff_.postAndWait(task);
}

bool NetworkThread::isCurrent() const { return QThread::currentThread() == thread_; }

}  // namespace lumeno
