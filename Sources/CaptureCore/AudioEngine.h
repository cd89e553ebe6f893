#pragma once

#include <functional>

#include "AudioInputNode.h"
#include "Result.h"

namespace lumeno {

// One microphone start: bind the input, tap it, start, stop. A new engine is made for each
// rebuild after a configuration change.
class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    virtual AudioInputNode& inputNode() = 0;
    virtual void prepare() = 0;
    virtual Status start() = 0;
    // Idempotent; never fails.
    virtual void stop() = 0;

    // Called on a platform thread when the running input was moved, suspended, killed, lost its
    // server, or its device changed format. At most once per start. Pass nothing to remove; once
    // that returns, the previous handler is not running and will not run again.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

}  // namespace lumeno
