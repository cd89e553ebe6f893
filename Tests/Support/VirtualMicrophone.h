#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::testing {

// The sound servers a test can run on: the PulseAudio daemon, or PipeWire (with WirePlumber and
// pipewire-pulse, which Lumeno's libpulse code talks to), as most current desktops run.
enum class SoundServer { pulseAudio, pipeWire };

// "PulseAudio" or "PipeWire", for test names.
std::string soundServerName(SoundServer server);
// Both, for value-parameterised suites.
inline constexpr SoundServer soundServers[] = {SoundServer::pulseAudio, SoundServer::pipeWire};

// A private sound server for one test, run by the `virtual-microphone` script beside this file:
// microphone "vmic" (s16le, 24 kHz, mono; source index 0 on PulseAudio) is the default, and "vspk"
// is a null sink whose monitor is also a source. Samples written with `feed` reach recorders byte
// for byte; on PipeWire, whose graph clocks every source, with silence wherever nothing was
// written. Each instance has its own folder and socket (and on PipeWire its own session bus), so
// tests may run in parallel; if the test process dies, the script's watchdog stops the server.
class VirtualMicrophone {
public:
    // Throws std::runtime_error when the server does not come up.
    explicit VirtualMicrophone(SoundServer kind = SoundServer::pulseAudio);
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // What a client passes as server ("unix:<folder>/native").
    const std::string& server() const { return server_; }
    const std::filesystem::path& directory() const { return directory_; }
    SoundServer kind() const { return kind_; }

    // The name the server gives as its default source.
    std::string defaultSource() const;
    // The server's index of source `name`; throws when there is none.
    std::uint32_t sourceIndex(const std::string& name) const;

    // Another microphone, fed through its own FIFO.
    void add(const std::string& name, const std::string& format = "float32le", int rate = 48000, int channels = 2);
    // A microphone with its own clock, fed the same way. Where `add`'s microphone hands over each
    // write at once (4 KiB at a time), this one hands a recorder blocks of the latency it asked for,
    // as a sound card does, so use it where the number or size of buffers matters (benchmarks). A
    // feeder that falls behind yields silence rather than a pause, as a real microphone does; what
    // is written arrives a few hundred milliseconds later. `remove` removes it too.
    void addClocked(const std::string& name, const std::string& format = "float32le", int rate = 48000,
                    int channels = 2);
    void setDefault(const std::string& name);
    // Unloads one source (or the sink "vspk", and with it its monitor).
    void remove(const std::string& name);
    // Unloads every source and sink.
    void removeAll();
    // PipeWire only: stops and starts its session manager, which picks the default source, so
    // that a test can see the server between two picks.
    void stopPolicy();
    void startPolicy();
    // Suspends a source, as the server does with a device that sleeps. (PipeWire's server ignores
    // this for a source that is being recorded.)
    void suspend(const std::string& name);
    // Stops the server at once, as a crash would.
    void kill();

    // Writes `bytes` into microphone `name`. False when they could not all be written within
    // `timeoutSeconds` (nobody records and the FIFO is full).
    bool feed(const std::string& name, std::string_view bytes, double timeoutSeconds = 10);

    static std::filesystem::path script();

private:
    // Runs the script; throws with its error output when it fails.
    std::string run(const std::vector<std::string>& arguments) const;

    SoundServer kind_;
    std::filesystem::path directory_;
    std::string server_;
};

}  // namespace lumeno::testing
