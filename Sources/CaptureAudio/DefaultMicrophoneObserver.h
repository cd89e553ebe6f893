#pragma once

#include <functional>
#include <memory>
#include <string>

#include "DefaultInputObserver.h"
#include "Result.h"
#include "SerialQueue.h"

struct pa_context;
struct pa_server_info;

namespace lumeno {

class PulseAudioConnection;

// Calls `changed` on `queue` once each time the server's default source changes. Other server
// changes (a new default sink, the same default set again) call nothing.
class DefaultMicrophoneObserver final : public DefaultInputObserver {
public:
    // Fails with "Could not observe the system's microphone changes (<status>)." when it cannot listen.
    static Result<std::unique_ptr<DefaultMicrophoneObserver>> create(SerialQueueRef queue,
                                                                     std::function<void()> changed,
                                                                     const std::string& server = {});
    ~DefaultMicrophoneObserver() override;

    void stop() override;
    bool observing() const;

private:
    struct Delivery;
    DefaultMicrophoneObserver() = default;
    void readDefault(pa_context* context);
    void seen(const pa_server_info* info);

    std::unique_ptr<PulseAudioConnection> connection_;
    std::shared_ptr<Delivery> delivery_;
    // Loop thread only, or under the loop's lock.
    std::string defaultName_;
    bool known_ = false;
};

}  // namespace lumeno
