#include "NetworkThread.h"

#include <QObject>
#include <QThread>

#include <openssl/crypto.h>

namespace lumeno {

std::shared_ptr<NetworkThread> NetworkThread::create(const std::string& name) {
    std::shared_ptr<NetworkThread> created(new NetworkThread());
    created->thread_ = new QThread();
    created->thread_->setObjectName(QString::fromStdString(name));
    created->context_ = new QObject();
    created->context_->moveToThread(created->thread_);
    // OpenSSL keeps per-thread state (its random generators) that it frees from a thread-exit hook,
    // which does not always run when several threads end close together; release it ourselves
    // on the way out, in the thread itself.
    QObject::connect(created->thread_, &QThread::finished, [] { OPENSSL_thread_stop(); });
    created->thread_->start();
    return created;
}

NetworkThread::~NetworkThread() {
    // Work posted earlier still runs; then the adapters' remaining objects go with the context.
    run([this] {
        delete context_;
        context_ = nullptr;
    });
    thread_->quit();
    if (!isCurrent()) {
        thread_->wait();
        delete thread_;
    } else {
        // Released on its own thread: the thread object must outlive its event loop.
        QObject::connect(thread_, &QThread::finished, thread_, &QObject::deleteLater);
    }
}

void NetworkThread::post(std::function<void()> task) {
    QMetaObject::invokeMethod(context_, std::move(task), Qt::QueuedConnection);
}

void NetworkThread::run(const std::function<void()>& task) {
    if (isCurrent()) {
        task();
        return;
    }
    QMetaObject::invokeMethod(context_, task, Qt::BlockingQueuedConnection);
}

bool NetworkThread::isCurrent() const { return QThread::currentThread() == thread_; }

}  // namespace lumeno
