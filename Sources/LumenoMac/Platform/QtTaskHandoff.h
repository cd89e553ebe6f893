#pragma once

#include <functional>
#include <memory>

class QObject;

namespace lumeno {

// Hands tasks to the thread a QObject lives on, to run there in the order they were posted. The tasks
// travel through a queue under a mutex of our own, and the wake-up Qt delivers carries nothing of
// ours: Qt's event queue is ordered by futexes and atomics a race checker cannot see, so anything
// handed over inside a Qt event would look like a race with the thread that made it.
class QtTaskHandoff {
public:
    // Call on the context's thread, or before that thread starts. Tasks whose turn comes after the
    // context is deleted never run.
    explicit QtTaskHandoff(QObject* context);

    // Any thread.
    void post(std::function<void()> task);
    // Posts `task` and waits until it has run. Not on the context's own thread.
    void postAndWait(const std::function<void()>& task);

    struct Tasks;

private:
    QObject* receiver_;
    std::shared_ptr<Tasks> tasks_;
};

}  // namespace lumeno
