// The test rig's clocked microphone, recorded the way a client records a sound card: a plain
// libpulse record stream that asks for 4096-frame fragments.

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VirtualMicrophone.h"

using namespace lumeno::testing;

namespace {

constexpr int rate = 48000;
constexpr int channels = 2;
// Two 4-byte floats make 8 bytes a frame, so a fragment of 4096 frames is 32768 bytes.
constexpr std::size_t frameBytes = channels * sizeof(float);
constexpr std::uint32_t fragmentFrames = 4096;
constexpr double patience = 10;  // seconds a real server may take; never reached when things work

// Frame i of the test signal: a ramp no stretch of silence or reordering can fake.
float sample(std::size_t frame, int channel) {
    // The + 1 keeps frame 0 away from zero, which the tests read as silence. Dividing by a power
    // of two is exact in a float for these frame numbers, so samples can be compared with ==. The
    // last frame of the one-second signal, 47999, gives 48000 / 65536 = 0.732, still within full
    // scale.
    const auto value = static_cast<float>(frame + 1) / 65536.0F;
    return channel == 0 ? value : -value;
}

// Interleaved bytes of frames first up to first + frames - 1; calls with adjoining ranges join
// into one unbroken ramp.
std::string signal(std::size_t first, std::size_t frames) {
    std::string bytes(frames * frameBytes, '\0');
    char* out = bytes.data();
    for (std::size_t f = first; f < first + frames; ++f) {
        for (int c = 0; c < channels; ++c) {
            const float value = sample(f, c);
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
        }
    }
    return bytes;
}

// A record stream on its own threaded main loop; keeps every byte and the size of every read.
class Recorder {
public:
    // A failure leaves connected_ false instead of throwing. True means only that the connect
    // request was accepted, not that audio flows yet; waitForAudio() waits for that.
    Recorder(const std::string& server, const std::string& source) {
        loop_ = pa_threaded_mainloop_new();
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "clocked-microphone-test");
        pa_context_set_state_callback(context_, signalLoop, loop_);
        // Held from before the loop thread starts. That thread can run callbacks only while the
        // wait below releases the lock, so a state change can't slip in between the check and the
        // wait.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOFLAGS, nullptr) == 0) {
            // PA_CONTEXT_IS_GOOD turns false when the connection fails or ends, which also leaves
            // the loop.
            while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY) {
                pa_threaded_mainloop_wait(loop_);
            }
        }
        if (pa_context_get_state(context_) == PA_CONTEXT_READY) {
            const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32LE, rate, channels};
            stream_ = pa_stream_new(context_, "record", &sampleFormat, nullptr);
            pa_stream_set_read_callback(stream_, readable, this);
            pa_buffer_attr attributes{};
            // A value of -1 leaves the field to the server. For recording, the request that
            // matters is fragsize, and PA_STREAM_ADJUST_LATENCY asks the server to fit the
            // source's latency to it.
            attributes.maxlength = static_cast<std::uint32_t>(-1);
            attributes.tlength = static_cast<std::uint32_t>(-1);
            attributes.prebuf = static_cast<std::uint32_t>(-1);
            attributes.minreq = static_cast<std::uint32_t>(-1);
            attributes.fragsize = fragmentFrames * frameBytes;
            connected_ = pa_stream_connect_record(stream_, source.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) == 0;
        }
        pa_threaded_mainloop_unlock(loop_);
    }

    ~Recorder() {
        // Stopping joins the loop thread, so no callback can touch this object any more and the
        // rest needs no lock. The loop is freed last because the context and stream were made on
        // it.
        pa_threaded_mainloop_stop(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    bool connected() const { return connected_; }

    // Waits until the stream delivers at all (silence, before anything is fed).
    bool waitForAudio() {
        return waitUntil([&] {
            std::lock_guard lock(mutex_);
            return !bytes_.empty();
        });
    }

    // Waits until `frames` frames of signal have arrived, whatever silence came before.
    bool waitForSignal(std::size_t frames) {
        return waitUntil([&] { return signalFrames() >= frames; });
    }

    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        std::vector<float> values(bytes_.size() / sizeof(float));
        std::memcpy(values.data(), bytes_.data(), values.size() * sizeof(float));
        return values;
    }

    std::vector<std::size_t> readFrames() {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    template <typename Condition>
    static bool waitUntil(Condition condition) {
        // Polls every 20 ms. The check after the deadline counts a condition that came true during
        // the last sleep.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(patience);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return condition();
    }

    static void signalLoop(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

    // Runs on the loop thread. Takes fragments until none is left, so several that piled up are
    // stored in one call.
    static void readable(pa_stream* stream, std::size_t, void* self) {
        auto* recorder = static_cast<Recorder*>(self);
        const void* data = nullptr;
        std::size_t bytes = 0;
        while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            std::lock_guard lock(recorder->mutex_);
            recorder->reads_.push_back(bytes / frameBytes);
            // No data but a size above zero is a hole in the stream. Storing it as zeros keeps
            // later samples in their place in time, and it has to be dropped like a real fragment
            // before the next peek.
            if (data) {
                recorder->bytes_.append(static_cast<const char*>(data), bytes);
            } else {
                recorder->bytes_.append(bytes, '\0');
            }
            pa_stream_drop(stream);
        }
    }

    // Spans from the first non-zero sample to the last, so silence around the signal is left out
    // but gaps inside it count. last.base() points one past the last non-zero sample: 100 zeros
    // followed by 8 signal samples give (108 - 100) / 2 = 4 frames.
    std::size_t signalFrames() {
        const auto values = samples();
        const auto first = std::find_if(values.begin(), values.end(), [](float v) { return v != 0; });
        const auto last = std::find_if(values.rbegin(), values.rend(), [](float v) { return v != 0; });
        if (first == values.end()) return 0;
        return static_cast<std::size_t>(last.base() - first) / channels;
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool connected_ = false;
    // Guards bytes_ and reads_, which the loop thread appends to while the test thread copies
    // them.
    std::mutex mutex_;
    std::string bytes_;
    std::vector<std::size_t> reads_;
};

}  // namespace

TEST(ClockedVirtualMicrophone, DeliversWhatIsFedInBlocksOfTheRecordersLatency) {
    VirtualMicrophone rig;
    rig.addClocked("clocked");
    // Declared after the rig, so it is destroyed first and disconnects while the server is still
    // there.
    Recorder recorder(rig.server(), "clocked");
    ASSERT_TRUE(recorder.connected());
    // Like a real microphone, it drops what is written before the recorder's stream runs.
    ASSERT_TRUE(recorder.waitForAudio());

    // One second, in 4096-frame writes at the microphone's own pace, as a live feeder does.
    constexpr std::size_t total = rate;
    const auto begin = std::chrono::steady_clock::now();
    // Eleven writes of 4096 frames and a last one of 2944. Each is due at a time counted from
    // begin, the second at 85.3 ms, so a late write doesn't push back the ones after it.
    for (std::size_t first = 0; first < total; first += fragmentFrames) {
        std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(first) / rate));
        ASSERT_TRUE(rig.feed("clocked", signal(first, std::min<std::size_t>(fragmentFrames, total - first))));
    }
    ASSERT_TRUE(recorder.waitForSignal(total)) << "only part of the signal arrived";

    const auto values = recorder.samples();
    const auto start = static_cast<std::size_t>(
        std::find_if(values.begin(), values.end(), [](float v) { return v != 0; }) - values.begin());
    // An odd index would put the first signal sample in the right channel, with the pair split.
    ASSERT_EQ(start % channels, 0u);
    ASSERT_GE(values.size(), start + total * channels);
    std::size_t mismatches = 0;
    for (std::size_t f = 0; f < total; ++f) {
        for (int c = 0; c < channels; ++c) mismatches += values[start + f * channels + static_cast<std::size_t>(c)] != sample(f, c);
    }
    EXPECT_EQ(mismatches, 0u) << "the signal did not come through unchanged and in order";
    for (std::size_t i = start + total * channels; i < values.size(); ++i) ASSERT_EQ(values[i], 0) << "at sample " << i;

    // A pipe source would hand over 512 frames (4 KiB) at a time.
    auto reads = recorder.readFrames();
    std::sort(reads.begin(), reads.end());
    // The median lets a few short reads pass. The bar of 2048 is half the fragment asked for and
    // four times what a pipe source gives.
    EXPECT_GE(reads[reads.size() / 2], 2048u) << "median of " << reads.size() << " reads";
}

TEST(ClockedVirtualMicrophone, RemovingItLeavesNoPlayerRunning) {
    VirtualMicrophone rig;
    rig.addClocked("clocked", "s16le", 24000, 1);
    std::string pid;
    std::ifstream(rig.directory() / "clocked.pacat.pid") >> pid;
    ASSERT_FALSE(pid.empty());
    // A zombie, state Z, counts as gone: it has ended and only waits to be reaped. If the process
    // no longer exists, the file doesn't open, no line is read and the answer is false.
    const auto running = [&pid] {
        std::ifstream status("/proc/" + pid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("State:", 0) == 0) return line.find('Z') == std::string::npos;
        }
        return false;
    };
    // Shows that the pid names a live process, without which the check after the removal would
    // prove nothing.
    ASSERT_TRUE(running());
    rig.remove("clocked");
    EXPECT_FALSE(running());
    EXPECT_FALSE(std::filesystem::exists(rig.directory() / "clocked.fifo"));
    EXPECT_THROW(rig.remove("clocked"), std::runtime_error);
}
