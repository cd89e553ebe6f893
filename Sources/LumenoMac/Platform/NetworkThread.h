#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/QtTaskHandoff.h"

class QObject;
class QThread;

namespace lumeno {

// The thread on which the Qt network adapters keep their sockets and run their event loop. Adapters
// share one and keep it alive; destroying it stops the thread after the work already posted has run.
// Nothing but adapter internals runs here: completions go to the caller's queue.
class NetworkThread {
public:
    static std::shared_ptr<NetworkThread> create(const std::string& name = "lumeno.network");
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    // Runs `task` on the thread, after everything posted before it.
    void post(std::function<void()> task);
    // Runs `task` on the thread and waits for it; runs it at once when already there.
    void run(const std::function<void()>& task);
    bool isCurrent() const;
    // A QObject living on the thread: the parent of the adapters' objects.
    QObject* context() const { return context_; }

private:
    NetworkThread(QThread* thread, QObject* context);

    QThread* thread_;
    QObject* context_;
    QtTaskHandoff handoff_;
};

}  // namespace lumeno
