#pragma once

#include <functional>
#include <memory>

#include <QObject>

#include "Platform/SingleInstance.h"

class QLocalServer;

namespace lumeno {

// The running instance's side of the instance socket: a later launch of the same user connects, this
// instance shows itself and answers. Connections from another user are closed unanswered. Main thread.
class InstanceServer final : public QObject {
public:
    // Listens on the lock's socket from now on; `show` runs on the main thread for each request.
    InstanceServer(std::unique_ptr<InstanceLock> lock, std::function<void()> show);
    // Closes.
    ~InstanceServer() override;
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    bool listening() const;
    // Stops answering, then lets go of the lock: a waiting launch starts from here on.
    void close();

private:
    void accept();

    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<QLocalServer> server_;
    std::function<void()> show_;
};

}  // namespace lumeno
