#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumeno::testing {

// A private PulseAudio server for one test, run by the `virtual-microphone` script beside this
// file: microphone "vmic" (s16le, 24 kHz, mono, source index 0) is the default, and "vspk" is a
// null sink whose monitor is also a source. Samples written with `feed` reach recorders byte for
// byte. Each instance has its own folder and socket, so tests may run in parallel; if the test
// process dies, the script's watchdog stops the server.
class VirtualMicrophone {
public:
    // Throws std::runtime_error when the server does not come up.
    VirtualMicrophone();
    ~VirtualMicrophone();
    VirtualMicrophone(const VirtualMicrophone&) = delete;
    VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

    // What a client passes as server ("unix:<folder>/native").
    const std::string& server() const { return server_; }
    const std::filesystem::path& directory() const { return directory_; }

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
    // Suspends a source, as the server does with a device that sleeps.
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

    std::filesystem::path directory_;
    std::string server_;
};

}  // namespace lumeno::testing
