// A live capture session on real parts, the way it runs in the application: a private PulseAudio
// server whose default microphone (48 kHz stereo float, like most sound cards, and clocked like one, so
// that the session gets the 4096-frame buffers it asks for) plays alternating
// 30-second stretches of speech-loud tone and near-silence in real time, the local service over TLS
// on 127.0.0.1, the real journal. It reports
//
//   - the session's CPU time per 10 minutes of audio, taken from the kernel's per-thread run time
//     (/proc/self/task/*/schedstat) of the threads that belong to the session: its queue
//     "lumeno.audio" (which also runs the live socket), the network thread and the PulseAudio client
//     thread (where the tap converts). The feeder, the lease renewals (the controller's work) and the harness do not
//     count. Only the streaming itself is measured: from the first microphone buffer to the end of
//     the audio, without the connection set-up and the final drain.
//   - the delay from a chunk's capture time ("device_audio_ended_at", read on the tap) to the
//     session's send of its frame, and to the moment the socket reports the frame handed to the
//     network: median, 99th percentile and maximum over every audio message, that is while the
//     gate is open.
//
// The run lasts as long as the audio: LUMENO_BENCH_MINUTES (default 10) minutes.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <QCoreApplication>

#include "Diagnostics/MacDiagnostics.h"
#include "MicrophoneConverter.h"
#include "Platform/AsioHttpClient.h"
#include "Platform/AsioTls.h"
#include "Platform/AsioWebSocketTask.h"
#include "PulseAudioSystem.h"
#include "RecoveryAudio.h"
#include "Session/LiveCapture.h"
#include "Session/LiveProtocol.h"
#include "Support/LocalServiceProcess.h"
#include "TemporaryDirectory.h"
#include "ThreadQueue.h"
#include "Uuid.h"
#include "VirtualMicrophone.h"

using namespace lumeno;
using namespace lumeno::testing;

namespace {

constexpr const char* connectionID = "bench-connection";
constexpr int microphoneRate = 48000;
constexpr int microphoneChannels = 2;
// A sound card hands over one period at a time; 4096 frames (85 ms) is what the tap asks for.
constexpr int blockFrames = 4096;
constexpr double blockSeconds = static_cast<double>(blockFrames) / microphoneRate;
constexpr double stretchSeconds = 30;

double minutesToStream() {
    const char* text = std::getenv("LUMENO_BENCH_MINUTES");
    double minutes = text ? std::atof(text) : 10;
    return minutes > 0 ? minutes : 10;
}

double wallNow() { return SystemClock::shared().now(); }

// Run time of every thread of this process, in seconds, by thread id, with the thread's name.
struct ThreadTime {
    std::string name;
    double seconds = 0;
};

std::map<int, ThreadTime> threadTimes() {
    std::map<int, ThreadTime> times;
    std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks) return times;
    while (dirent* entry = ::readdir(tasks.get())) {
        if (entry->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(folder + "/comm");
        std::ifstream schedstat(folder + "/schedstat");
        ThreadTime time;
        std::uint64_t nanoseconds = 0;
        if (!std::getline(comm, time.name) || !(schedstat >> nanoseconds)) continue;
        time.seconds = static_cast<double>(nanoseconds) / 1e9;
        times[std::atoi(entry->d_name)] = time;
    }
    return times;
}

// Which part of the session a thread is; empty for threads that are not the session's.
std::string sessionPart(const std::string& threadName) {
    if (threadName == "lumeno.audio") return "audio_queue";
    if (threadName.rfind("lumeno.network", 0) == 0) return "network";
    if (threadName.rfind("lumeno.pulse", 0) == 0 || threadName == "threaded-ml") return "pulse";
    return {};
}

// Percentile of sorted values, in the values' unit.
double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    auto index = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// Watches the frames the session sends: for each audio message the capture time it carries, the
// moment the session sent it and the moment the socket handed it to the network.
class DelayProbe {
public:
    struct Sample {
        double capturedAt;
        double sent;
        double handedOver = 0;
    };

    // Called where the session sends; returns the sample's index, or -1 for a frame without audio.
    long sent(const std::string& text) {
        const double now = wallNow();
        if (!measuring_.load()) return -1;
        // Keys are sorted, so the capture time sits near the end, after the audio.
        static constexpr std::string_view key = "\"device_audio_ended_at\":";
        const auto at = std::string_view(text).rfind(key);
        if (at == std::string_view::npos) return -1;
        const double capturedAt = std::strtod(text.c_str() + at + key.size(), nullptr);
        std::lock_guard lock(mutex_);
        samples_.push_back({capturedAt, now});
        return static_cast<long>(samples_.size()) - 1;
    }

    void handedOver(long index) {
        const double now = wallNow();
        std::lock_guard lock(mutex_);
        if (index >= 0 && static_cast<std::size_t>(index) < samples_.size()) samples_[static_cast<std::size_t>(index)].handedOver = now;
    }

    void measure(bool on) { measuring_ = on; }

    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    std::atomic<bool> measuring_{false};
    std::mutex mutex_;
    std::vector<Sample> samples_;
};

// The real socket, with the probe listening in.
class ProbedSocket final : public WebSocketTask {
public:
    ProbedSocket(std::shared_ptr<WebSocketTask> inner, std::shared_ptr<DelayProbe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)) {}

    void resume() override { inner_->resume(); }
    void send(std::string text, SendCompletion completion) override {
        const long index = probe_->sent(text);
        inner_->send(std::move(text), [probe = probe_, index, completion = std::move(completion)](std::optional<Error> error) {
            if (!error) probe->handedOver(index);
            completion(std::move(error));
        });
    }
    void receive(ReceiveCompletion completion) override { inner_->receive(std::move(completion)); }
    void sendPing(PongCompletion completion) override { inner_->sendPing(std::move(completion)); }
    void cancel(int closeCode) override { inner_->cancel(closeCode); }

private:
    std::shared_ptr<WebSocketTask> inner_;
    std::shared_ptr<DelayProbe> probe_;
};

// The application's journal, with the events the harness waits for noted on the side.
class WatchedDiagnostics final : public DiagnosticsRecorder {
public:
    explicit WatchedDiagnostics(const std::filesystem::path& directory)
        : journal_(directory, "1.6.1", SystemClock::shared()) {}

    void record(const std::string& name, const std::map<std::string, std::string>& fields) override {
        journal_.record(name, fields);
        std::lock_guard lock(mutex_);
        ++counts_[name];
    }
    int count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return counts_[name];
    }

private:
    MacDiagnostics journal_;
    std::mutex mutex_;
    std::map<std::string, int> counts_;
};

bool waitFor(const std::function<bool()>& condition, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// One block of microphone audio: interleaved float stereo, a 200 Hz square wave at -12 dBFS for
// speech, a faint hiss for silence.
std::string microphoneBlock(bool speech, std::uint64_t firstFrame) {
    const auto frames = static_cast<std::size_t>(blockFrames);
    std::string bytes(frames * microphoneChannels * sizeof(float), '\0');
    auto* out = bytes.data();
    for (std::size_t i = 0; i < frames; ++i) {
        const std::uint64_t frame = firstFrame + i;
        const float value = speech ? ((frame / 120) % 2 ? 0.25F : -0.25F) : (frame % 2 ? 6e-5F : -6e-5F);
        for (int c = 0; c < microphoneChannels; ++c) {
            std::memcpy(out, &value, sizeof value);
            out += sizeof value;
        }
    }
    return bytes;
}

void LiveSessionStreaming(benchmark::State& state) {
    const double minutes = minutesToStream();
    auto service = LocalServiceProcess::start();
    if (!service) return state.SkipWithError("the local service is not available");
    std::unique_ptr<VirtualMicrophone> microphone;
    try {
        microphone = std::make_unique<VirtualMicrophone>();
        microphone->addClocked("bench", "float32le", microphoneRate, microphoneChannels);
        microphone->setDefault("bench");
    } catch (const std::exception& error) {
        return state.SkipWithError((std::string("no PulseAudio test server: ") + error.what()).c_str());
    }
    const std::string token = service->connectDevice();
    service->takeLease(token, connectionID);

    TemporaryDirectory home;
    auto diagnostics = std::make_shared<WatchedDiagnostics>(home.path() / "Library/Logs/Lumeno");
    auto probe = std::make_shared<DelayProbe>();
    auto network = ThreadQueue::create("lumeno.network");
    auto queue = ThreadQueue::create("lumeno.audio");
    auto main = ThreadQueue::create("bench.main");
    std::atomic<int> ready{0};
    std::atomic<int> completed{0};
    std::atomic<int> failures{0};

    LiveCaptureCallbacks callbacks;
    callbacks.onReady = [&] { ++ready; };
    callbacks.onFailure = [&](const Error&) { ++failures; };
    callbacks.onComplete = [&] { ++completed; };
    callbacks.onNetworkStatus = [](const std::string&) {};
    callbacks.onRotate = [] {};
    callbacks.onReconfigure = [] {};
    callbacks.onInputSilence = [](bool) {};

    LiveCaptureEnvironment environment;
    environment.clock = std::shared_ptr<const Clock>(&SystemClock::shared(), [](const Clock*) {});
    environment.queue = queue;
    environment.mainQueue = main;
    environment.audio = std::make_shared<PulseAudioSystem>(microphone->server(), queue);
    auto sockets = AsioWebSocketTask::factory(queue, queue, service->caFile());
    environment.sockets = [sockets, probe](const WebSocketRequest& request) -> std::shared_ptr<WebSocketTask> {
        return std::make_shared<ProbedSocket>(sockets(request), probe);
    };
    environment.recoveryHttp = std::make_shared<AsioHttpClient>(network, queue, AsioHttpClient::Configuration{service->caFile()});
    environment.baseURL = service->origin();
    environment.diagnostics = diagnostics;
    environment.recoveryDirectory = home.path() / "Library/Application Support/Lumeno/Recovery Audio";
    auto created = LiveCapture::create(token, connectionID, std::move(callbacks), std::move(environment));
    if (!created) return state.SkipWithError("the session could not be made");
    auto session = *created;

    std::map<std::string, double> cpu;
    double audioSeconds = 0;
    for (auto _ : state) {
        session->start();
        if (!waitFor([&] { return diagnostics->count("audio_engine_started") == 1; }, 30)) {
            session->cancel();
            return state.SkipWithError("the microphone did not start");
        }

        // The microphone, in real time; the controller's lease renewals every 20 s on the side.
        std::atomic<bool> fed{false};
        const auto blocks = static_cast<std::uint64_t>(minutes * 60 / blockSeconds);
        std::thread feeder([&] {
            pthread_setname_np(pthread_self(), "bench.feeder");
            const auto begin = std::chrono::steady_clock::now();
            const auto framesPerBlock = static_cast<std::uint64_t>(blockFrames);
            const auto blocksPerStretch = static_cast<std::uint64_t>(stretchSeconds / blockSeconds);
            for (std::uint64_t i = 0; i < blocks; ++i) {
                std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(i) * blockSeconds));
                microphone->feed("bench", microphoneBlock((i / blocksPerStretch) % 2 == 0, i * framesPerBlock));
            }
            fed = true;
        });
        if (!waitFor([&] { return ready.load() == 1; }, 30)) {
            fed = true;
            feeder.join();
            session->cancel();
            return state.SkipWithError("no audio reached the session");
        }

        probe->measure(true);
        const auto before = threadTimes();
        const auto started = std::chrono::steady_clock::now();
        auto renewed = started;
        while (!fed.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (std::chrono::steady_clock::now() - renewed > std::chrono::seconds(20)) {
                service->exchange("PUT", std::string("/api/device/lease/") + connectionID,
                                  nlohmann::json{{"connection_id", connectionID}}.dump(),
                                  "Authorization: Bearer " + token + "\r\n");
                renewed = std::chrono::steady_clock::now();
            }
        }
        feeder.join();
        // Let the last buffers through the server and the session.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto after = threadTimes();
        audioSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - 0.5;
        probe->measure(false);
        state.SetIterationTime(audioSeconds);

        for (const auto& [tid, time] : after) {
            const std::string part = sessionPart(time.name);
            auto earlier = before.find(tid);
            const double used = time.seconds - (earlier != before.end() ? earlier->second.seconds : 0);
            cpu[part.empty() ? "other:" + time.name : part] += used;
        }

        session->stop();
        if (!waitFor([&] { return completed.load() + failures.load() > 0; }, 60)) session->cancel();
    }

    const double perTenMinutes = 600 / audioSeconds;
    double total = 0;
    for (const auto& [part, seconds] : cpu) {
        if (part.rfind("other:", 0) == 0) continue;
        total += seconds;
        state.counters["cpu_" + part + "_s_per_10min"] = seconds * perTenMinutes;
    }
    state.counters["cpu_session_s_per_10min"] = total * perTenMinutes;
    state.counters["audio_s"] = audioSeconds;
    state.counters["failures"] = failures.load();

    std::vector<double> toSend;
    std::vector<double> toNetwork;
    for (const auto& sample : probe->samples()) {
        toSend.push_back((sample.sent - sample.capturedAt) * 1000);
        if (sample.handedOver > 0) toNetwork.push_back((sample.handedOver - sample.capturedAt) * 1000);
    }
    std::sort(toSend.begin(), toSend.end());
    std::sort(toNetwork.begin(), toNetwork.end());
    state.counters["audio_messages"] = static_cast<double>(toSend.size());
    // The clocked microphone hands over one 4096-frame (85 ms) buffer at a time, as a sound card does;
    // most of the cost is per buffer, so this is the figure to compare.
    if (!toSend.empty()) state.counters["cpu_session_us_per_message"] = total * 1e6 / static_cast<double>(toSend.size());
    state.counters["send_p50_ms"] = percentile(toSend, 0.5);
    state.counters["send_p99_ms"] = percentile(toSend, 0.99);
    state.counters["send_max_ms"] = toSend.empty() ? 0 : toSend.back();
    state.counters["network_p50_ms"] = percentile(toNetwork, 0.5);
    state.counters["network_p99_ms"] = percentile(toNetwork, 0.99);
    state.counters["network_max_ms"] = toNetwork.empty() ? 0 : toNetwork.back();

    std::ostringstream others;
    for (const auto& [part, seconds] : cpu) {
        if (part.rfind("other:", 0) == 0) others << " " << part.substr(6) << "=" << seconds << "s";
    }
    state.SetLabel("not the session's:" + others.str());

    session->cancel();
    session.reset();
    queue.reset();
    main.reset();
    network.reset();
}
BENCHMARK(LiveSessionStreaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A live socket written to synchronously, by whatever thread holds it: the bare sending of the floors
// below, with no event loop of its own.
class BlockingLiveSocket {
public:
    using Stream = boost::beast::websocket::stream<AsioTls::Stream>;

    // Connects to the local service's live endpoint for `request` and waits for its "ready".
    static std::unique_ptr<BlockingLiveSocket> open(const WebSocketRequest& request, const std::string& caFile) {
        auto socket = std::unique_ptr<BlockingLiveSocket>(new BlockingLiveSocket(caFile));
        try {
            const std::string rest = request.url.substr(request.url.find("://") + 3);
            const std::string authority = rest.substr(0, rest.find('/'));
            const std::string target = rest.substr(authority.size());
            const auto colon = authority.rfind(':');
            const std::string host = authority.substr(0, colon);
            boost::asio::ip::tcp::resolver resolver(socket->io_);
            boost::beast::get_lowest_layer(socket->stream_)
                .connect(resolver.resolve(host, authority.substr(colon + 1)));
            AsioTls::expectHost(socket->stream_.next_layer(), host, {});
            socket->stream_.next_layer().handshake(boost::asio::ssl::stream_base::client);
            socket->stream_.set_option(boost::beast::websocket::stream_base::decorator(
                [headers = request.headers](boost::beast::websocket::request_type& upgrade) {
                    for (const auto& [name, value] : headers) upgrade.set(name, value);
                }));
            socket->stream_.handshake(authority, target);
            socket->stream_.auto_fragment(false);
            socket->stream_.write_buffer_bytes(16 * 1024);
            socket->stream_.text(true);
            boost::beast::flat_buffer first;
            socket->stream_.read(first);
            if (boost::beast::buffers_to_string(first.data()).find("\"ready\"") == std::string::npos) return nullptr;
        } catch (const std::exception&) {
            return nullptr;
        }
        return socket;
    }

    bool send(const std::string& text) {
        boost::system::error_code error;
        stream_.write(boost::asio::buffer(text), error);
        return !error;
    }

private:
    explicit BlockingLiveSocket(const std::string& caFile)
        : context_(AsioTls::clientContext(caFile)), stream_(io_, *context_) {}

    boost::asio::io_context io_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    Stream stream_;
};

// The floor under the session's PulseAudio thread: a bare libpulse client recording the same
// microphone the same way (48 kHz stereo float, 4096-frame fragments, one block per wake-up however
// many fragments the server sent in it, as the client's node hands over). With argument 0 it does nothing
// with the audio: its thread's CPU is what receiving the microphone costs on this machine, before any
// conversion, storage or sending. With argument 1 the same thread also converts each block to wire
// audio and keeps it in a recovery-audio file, in the read callback: what a quiet room, with the
// gate closed and nothing sent, cannot do without. With argument 2 it also sends each block's audio
// message over a live socket to the local service: everything streaming speech cannot do without, on
// the one thread the microphone wakes, with no gate, no queue and no session around it. One minute
// is enough: the cost is per block.
//
// LUMENO_FLOOR_SERVER and LUMENO_FLOOR_SOURCE point it at another server's source instead, recorded
// in that source's own format with nothing fed: the client's own microphone, for a floor measured on
// the same audio as the client. LUMENO_FLOOR_SECONDS sets the window (default 60).
void MicrophoneReceiveAlone(benchmark::State& state) {
    const bool keeps = state.range(0) >= 1;
    const bool sends = state.range(0) == 2;
    std::unique_ptr<LocalServiceProcess> service;
    std::unique_ptr<BlockingLiveSocket> socket;
    if (sends) {
        service = LocalServiceProcess::start();
        if (!service) return state.SkipWithError("the local service is not available");
        const std::string token = service->connectDevice();
        service->takeLease(token, connectionID);
        auto request = LiveProtocol::socketRequest(service->origin(), token, connectionID, Uuid::random().string());
        if (!request) return state.SkipWithError("no socket request");
        socket = BlockingLiveSocket::open(*request, service->caFile());
        if (!socket) return state.SkipWithError("the live socket did not become ready");
    }
    TemporaryDirectory home;
    std::unique_ptr<RecoveryAudio> recovery;
    if (keeps) {
        auto store = RecoveryAudio::create(home.path(), RecoveryAudio::defaultMaxFiles,
                                           RecoveryAudio::defaultSegmentBytes, SystemClock::shared());
        if (!store) return state.SkipWithError("no recovery-audio store");
        recovery = std::move(*store);
    }
    const char* otherServer = std::getenv("LUMENO_FLOOR_SERVER");
    const char* otherSource = std::getenv("LUMENO_FLOOR_SOURCE");
    const bool own = !(otherServer && *otherServer && otherSource && *otherSource);
    const char* windowText = std::getenv("LUMENO_FLOOR_SECONDS");
    const int windowSeconds = windowText && std::atoi(windowText) > 0 ? std::atoi(windowText) : 60;
    std::unique_ptr<VirtualMicrophone> microphone;
    if (own) {
        try {
            microphone = std::make_unique<VirtualMicrophone>();
            microphone->addClocked("bench", "float32le", microphoneRate, microphoneChannels);
        } catch (const std::exception& error) {
            return state.SkipWithError((std::string("no PulseAudio test server: ") + error.what()).c_str());
        }
    }
    const std::string server = own ? microphone->server() : otherServer;
    const std::string sourceName = own ? "bench" : otherSource;
    struct Receiver {
        std::atomic<long> blocks{0};
        std::atomic<int> thread{0};
        std::atomic<long> errors{0};
        RecoveryAudio* recovery = nullptr;
        BlockingLiveSocket* socket = nullptr;
        MicrophoneConverter converter;
        AudioFormat format{AudioSampleFormat::float32, microphoneRate, microphoneChannels};
        pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32LE, microphoneRate, microphoneChannels};
        pa_threaded_mainloop* loop = nullptr;
        bool looked = false;
        std::vector<char> gathered;
        pa_mainloop_api* api = nullptr;
        pa_defer_event* handle = nullptr;

        void handleGathered() {
            const std::size_t frames = gathered.size() / format.bytesPerFrame();
            if (frames == 0) return;
            auto wire = converter.convert(AudioBuffer{format, gathered.data(), frames});
            if (!wire || !recovery->append(*wire)) {
                ++errors;
            } else if (socket) {
                const double now = wallNow();
                if (!socket->send(LiveProtocol::audioAppend(*wire, now - 1, now))) ++errors;
            }
            gathered.erase(gathered.begin(), gathered.begin() + static_cast<std::ptrdiff_t>(frames * format.bytesPerFrame()));
            ++blocks;
        }
    } receiver;
    receiver.recovery = recovery.get();
    receiver.socket = socket.get();
    std::unique_ptr<pa_threaded_mainloop, void (*)(pa_threaded_mainloop*)> loop(pa_threaded_mainloop_new(),
                                                                                pa_threaded_mainloop_free);
    pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop.get()), "bench");
    pa_context_set_state_callback(
        context, [](pa_context*, void* mainloop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0); },
        loop.get());
    pa_threaded_mainloop_lock(loop.get());
    pa_threaded_mainloop_start(loop.get());
    pa_context_connect(context, server.c_str(), PA_CONTEXT_NOFLAGS, nullptr);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY) {
        pa_threaded_mainloop_wait(loop.get());
    }
    receiver.loop = loop.get();
    const bool connected = pa_context_get_state(context) == PA_CONTEXT_READY;
    if (!own && connected) {
        // Recorded as the client records it: in the source's own format, when the converter takes it.
        pa_operation* operation = pa_context_get_source_info_by_name(
            context, sourceName.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* self) {
                auto* r = static_cast<Receiver*>(self);
                if (eol == 0 && info) {
                    r->sampleSpec = info->sample_spec;
                    AudioSampleFormat format = AudioSampleFormat::float32;  // the server converts the rest
                    if (r->sampleSpec.format == PA_SAMPLE_S16LE) format = AudioSampleFormat::int16;
                    else if (r->sampleSpec.format == PA_SAMPLE_S32LE) format = AudioSampleFormat::int32;
                    else r->sampleSpec.format = PA_SAMPLE_FLOAT32LE;
                    r->format = AudioFormat{format, static_cast<double>(r->sampleSpec.rate), r->sampleSpec.channels};
                    r->looked = true;
                }
                if (eol != 0) pa_threaded_mainloop_signal(r->loop, 0);
            },
            &receiver);
        while (operation && pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
            pa_threaded_mainloop_wait(loop.get());
        }
        if (operation) pa_operation_unref(operation);
    }
    pa_stream* stream = nullptr;
    if (connected && (own || receiver.looked)) {
        receiver.api = pa_threaded_mainloop_get_api(loop.get());
        receiver.handle = receiver.api->defer_new(
            receiver.api,
            [](pa_mainloop_api* api, pa_defer_event* handle, void* self) {
                api->defer_enable(handle, 0);
                static_cast<Receiver*>(self)->handleGathered();
            },
            &receiver);
        receiver.api->defer_enable(receiver.handle, 0);
        stream = pa_stream_new(context, "bench", &receiver.sampleSpec, nullptr);
        pa_buffer_attr attributes;
        std::memset(&attributes, 0xff, sizeof attributes);
        attributes.fragsize = static_cast<std::uint32_t>(blockFrames * pa_frame_size(&receiver.sampleSpec));
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, std::size_t, void* self) {
                auto* r = static_cast<Receiver*>(self);
                if (r->thread == 0) r->thread = static_cast<int>(::gettid());
                // The server's fragments of one wake-up come as separate callbacks; they are gathered and
                // handled once per loop pass, as the client's node hands over one buffer per wake-up: one
                // conversion, one store and one message, not one per fragment.
                const void* data = nullptr;
                std::size_t bytes = 0;
                while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
                    if (data && r->recovery) {
                        const auto* p = static_cast<const char*>(data);
                        r->gathered.insert(r->gathered.end(), p, p + bytes);
                    }
                    pa_stream_drop(s);
                }
                if (!r->recovery) ++r->blocks;
                else if (!r->gathered.empty()) r->api->defer_enable(r->handle, 1);
            },
            &receiver);
        pa_stream_connect_record(stream, sourceName.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY);
    }
    pa_threaded_mainloop_unlock(loop.get());

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        if (!microphone) return;  // another server's source plays by itself
        const auto begin = std::chrono::steady_clock::now();
        for (std::uint64_t i = 0; !stop.load(); ++i) {
            std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(i) * blockSeconds));
            microphone->feed("bench", microphoneBlock(i % 2 == 0, i * blockFrames), 1);
        }
    });
    auto threadSeconds = [&] {
        const auto times = threadTimes();
        auto found = times.find(receiver.thread.load());
        return found == times.end() ? 0.0 : found->second.seconds;
    };
    double seconds = 0;
    long blocks = 0;
    double used = 0;
    for (auto _ : state) {
        if (!stream || !waitFor([&] { return receiver.blocks.load() > 10; }, 30)) {
            const char* why = "no audio reached the client";
            if (!own && !connected) why = "no connection to LUMENO_FLOOR_SERVER";
            else if (!own && !receiver.looked) why = "LUMENO_FLOOR_SOURCE is not a source of LUMENO_FLOOR_SERVER";
            state.SkipWithError(why);
            break;
        }
        const double before = threadSeconds();
        const long blocksBefore = receiver.blocks.load();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(windowSeconds));
        used = threadSeconds() - before;
        blocks = receiver.blocks.load() - blocksBefore;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.SetIterationTime(seconds);
    }
    stop = true;
    feeder.join();
    pa_threaded_mainloop_lock(loop.get());
    if (stream) {
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
    if (receiver.handle) receiver.api->defer_free(receiver.handle);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_threaded_mainloop_unlock(loop.get());
    pa_threaded_mainloop_stop(loop.get());
    if (recovery) (void)recovery->close();
    state.counters["errors"] = static_cast<double>(receiver.errors.load());
    if (seconds > 0 && blocks > 0) {
        state.counters["cpu_receive_s_per_10min"] = used * 600 / seconds;
        state.counters["cpu_us_per_block"] = used * 1e6 / static_cast<double>(blocks);
        state.counters["blocks_per_s"] = static_cast<double>(blocks) / seconds;
    }
}
BENCHMARK(MicrophoneReceiveAlone)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The floor under the session's queue: what it cannot do without for each 85-ms buffer, on one thread
// woken once per buffer, as the session's is: keep the buffer's wire audio in a recovery-audio file
// and send its audio message, of the session's size, over the live socket to the local service.
// No gate, no hand-off from another thread. The thread's CPU beside the session's "audio_queue" figure
// shows what the session's own logic costs on top. Argument 0 does both, 1 only sends, 2 only stores
// (what a quiet room, with the gate closed, still needs). Argument 3 does both for 20 buffers at a time,
// every 20 buffers' time: the work without a wake-up of its own, as on the session's queue, which the
// microphone has already woken.
void SessionQueueBareWork(benchmark::State& state) {
    const bool sends = state.range(0) != 2;
    const bool stores = state.range(0) != 1;
    const int batch = state.range(0) == 3 ? 20 : 1;
    auto service = LocalServiceProcess::start();
    if (!service) return state.SkipWithError("the local service is not available");
    const std::string token = service->connectDevice();
    service->takeLease(token, connectionID);
    auto request = LiveProtocol::socketRequest(service->origin(), token, connectionID, Uuid::random().string());
    if (!request) return state.SkipWithError("no socket request");
    TemporaryDirectory home;
    auto store = RecoveryAudio::create(home.path(), RecoveryAudio::defaultMaxFiles, RecoveryAudio::defaultSegmentBytes,
                                       SystemClock::shared());
    if (!store) return state.SkipWithError("no recovery-audio store");
    std::unique_ptr<RecoveryAudio> recovery = std::move(*store);

    auto queue = ThreadQueue::create("bench.bare");
    std::atomic<int> thread{0};
    queue->sync([&] { thread = static_cast<int>(::gettid()); });
    auto socket = AsioWebSocketTask::factory(queue, queue, service->caFile())(*request);
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    queue->sync([&] {
        socket->resume();
        socket->receive([&](Result<WebSocketMessage> message) {
            if (message && message->data.find("\"ready\"") != std::string::npos) ready = true;
            else failed = true;
        });
    });
    if (!waitFor([&] { return ready.load() || failed.load(); }, 30) || !ready.load()) {
        socket->cancel(1000);
        return state.SkipWithError("the live socket did not become ready");
    }

    // 85 ms of a 200 Hz square wave as wire audio: 2048 samples at 24 kHz.
    std::string wire(static_cast<std::size_t>(blockFrames / 2) * 2, '\0');
    for (std::size_t i = 0; i < wire.size() / 2; ++i) {
        const std::int16_t sample = (i / 60) % 2 ? 8192 : -8192;
        std::memcpy(wire.data() + 2 * i, &sample, sizeof sample);
    }
    std::atomic<long> sent{0};
    std::atomic<long> errors{0};
    auto tick = [&] {
        const double now = wallNow();
        if (stores && !recovery->append(wire)) ++errors;
        if (!sends) {
            ++sent;
            return;
        }
        socket->send(LiveProtocol::audioAppend(wire, now - 1, now),
                     [&](std::optional<Error> error) {
                         if (error) {
                             ++errors;
                         } else {
                             ++sent;
                         }
                     });
    };
    auto cpu = [&] {
        const auto times = threadTimes();
        auto found = times.find(thread.load());
        return found == times.end() ? 0.0 : found->second.seconds;
    };
    double seconds = 0;
    double used = 0;
    long messages = 0;
    for (auto _ : state) {
        auto timer = queue->repeating(blockSeconds * batch, [&] {
            for (int i = 0; i < batch; ++i) tick();
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double before = cpu();
        const long sentBefore = sent.load();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        used = cpu() - before;
        messages = sent.load() - sentBefore;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        timer->cancel();
        state.SetIterationTime(seconds);
    }
    queue->sync([&] { socket->cancel(1000); });
    queue->sync([&] { (void)recovery->close(); });
    if (seconds > 0 && messages > 0) {
        state.counters["cpu_bare_queue_s_per_10min"] = used * 600 / seconds;
        state.counters["cpu_us_per_block"] = used * 1e6 / static_cast<double>(messages);
        state.counters["blocks_per_s"] = static_cast<double>(messages) / seconds;
    }
    state.counters["errors"] = static_cast<double>(errors.load());
}
BENCHMARK(SessionQueueBareWork)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    // The Qt network adapters need an application object; they run their own thread.
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
