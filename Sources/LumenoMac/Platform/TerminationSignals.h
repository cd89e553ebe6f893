#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace lumeno {

// SIGINT and SIGTERM delivered as calls on the main thread (through a self-pipe), with the number of
// signals received so far. The previous handlers come back when this object goes away.
class TerminationSignals {
public:
    using Handler = std::function<void(int signalNumber, int count)>;

    // Call on the main thread once the QCoreApplication exists; only one may exist at a time.
    static std::unique_ptr<TerminationSignals> install(Handler handler);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    explicit TerminationSignals(Handler handler);
    void drain();

    Handler handler_;
    QSocketNotifier* notifier_ = nullptr;
    int count_ = 0;
};

}  // namespace lumeno
