#pragma once

#include <memory>
#include <string>

#include "Platform/QtTaskHandoff.h"
#include "SerialQueue.h"

class QObject;

namespace lumeno {

// The main queue on the Qt event loop of the application's main thread. Tasks may be posted from
// any thread; they run on the main thread in posting order, delayed ones on precise timers.
class QtMainQueue final : public SerialQueue {
public:
    // Call on the main thread once the QCoreApplication exists.
    static std::shared_ptr<QtMainQueue> create(std::string label = "lumeno.main");
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(std::function<void()> task) override;
    WorkItemRef asyncAfter(double seconds, std::function<void()> task) override;
    WorkItemRef repeating(double interval, std::function<void()> task) override;
    bool isCurrent() const override;

private:
    explicit QtMainQueue(std::string label);
    void onMainThread(std::function<void()> task);

    std::string label_;
    QObject* context_;
    QtTaskHandoff handoff_;
};

}  // namespace lumeno
