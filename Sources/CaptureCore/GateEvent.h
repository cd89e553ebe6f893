#pragma once

#include <string>
#include <utility>

namespace lumeno {

// One output element of the speech gate: wire audio to send, or the marker that the speaker has
// gone quiet and the gate has just closed.
struct GateEvent {
    enum class Kind { audio, pause };

    Kind kind = Kind::pause;
    std::string data;  // wire audio of an `audio` event; empty for `pause`

    static GateEvent audio(std::string bytes) { return GateEvent{Kind::audio, std::move(bytes)}; }
    static GateEvent pause() { return GateEvent{Kind::pause, {}}; }

    bool operator==(const GateEvent&) const = default;
};

}  // namespace lumeno
