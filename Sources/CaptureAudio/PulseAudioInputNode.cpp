/*
 * Records from one PulseAudio source and passes the audio to a tap. A caller binds a source, or
 * start() binds the default one, and a record stream is opened on it; blocks go from
 * streamReadable() through deliver(), which gathers small ones, to emit(). Source events, stream
 * callbacks and a lost connection meet in configurationChanged(), which reports once per start.
 * The callbacks run with the loop's lock held and the public methods take the same lock, so both
 * can share `bound_`, `stream_` and `pending_`. Waiting needs the lock held just once, so
 * connect(), defaultSource() and bind() are called without it.
 */
#include "PulseAudioInputNode.h"

#include <algorithm>
#include <cstring>

#include "AudioPlatformException.h"
#include "PulseAudioConnection.h"
#include "SystemMicrophoneDevice.h"

namespace lumeno {

namespace {

// Formats the tap can be given as they are. For any other, such as 24-bit or big-endian samples,
// lookUp() makes the stream use float32.
AudioSampleFormat sampleFormat(pa_sample_format_t format) {
    switch (format) {
    case PA_SAMPLE_S16LE: return AudioSampleFormat::int16;
    case PA_SAMPLE_S32LE: return AudioSampleFormat::int32;
    case PA_SAMPLE_FLOAT32LE: return AudioSampleFormat::float32;
    default: return AudioSampleFormat::unsupported;
    }
}

AudioFormat audioFormat(const pa_sample_spec& sampleSpec) {
    return AudioFormat{sampleFormat(sampleSpec.format), static_cast<double>(sampleSpec.rate), sampleSpec.channels};
}

bool sameSpec(const pa_sample_spec& a, const pa_sample_spec& b) {
    return a.format == b.format && a.rate == b.rate && a.channels == b.channels;
}

void checkBus(std::uint32_t bus) {
    if (bus != 0) {
        throw AudioPlatformException("AudioBusUnavailable",
                                     "The microphone input has only bus 0, not bus " + std::to_string(bus));
    }
}

}  // namespace

PulseAudioInputNode::PulseAudioInputNode(std::string server, std::shared_ptr<ThreadQueue> queue)
    : server_(std::move(server)), queue_(std::move(queue)) {}

PulseAudioInputNode::~PulseAudioInputNode() {
    stop();
    // Closed here by hand: as a plain member it would go after `pending_`, the tap and the
    // handler, which callbacks on the loop thread may still use.
    connection_.reset();
}

std::unique_ptr<MicrophoneDeviceAccess> PulseAudioInputNode::deviceAccess() {
    return std::make_unique<SystemMicrophoneDevice>(*this);
}

AudioFormat PulseAudioInputNode::inputFormat(std::uint32_t bus) const {
    checkBus(bus);
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    return bound_ ? audioFormat(bound_->sampleSpec) : AudioFormat{};
}

// Describes what the tap receives, which can differ from inputFormat(): a 24-bit source reads as
// unsupported there and float32 here, with the same rate and channels.
AudioFormat PulseAudioInputNode::outputFormat(std::uint32_t bus) const {
    checkBus(bus);
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    return bound_ ? audioFormat(bound_->streamSpec) : AudioFormat{};
}

// Takes one tap at a time; a size of 0 means 4096 frames. The size guides deliver() at once, but
// the server's fragment size only from the next stream on.
void PulseAudioInputNode::installTap(std::uint32_t bus, std::uint32_t bufferSize, AudioTapBlock block) {
    checkBus(bus);
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    if (tap_) throw AudioPlatformException("AudioTapAlreadyInstalled", "A tap is already installed on bus 0");
    tap_ = std::move(block);
    tapBufferFrames_ = bufferSize ? bufferSize : defaultBufferFrames;
    pending_.clear();
}

void PulseAudioInputNode::removeTap(std::uint32_t bus) {
    checkBus(bus);
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    tap_.reset();
    pending_.clear();  // it belonged to that tap
}

MicrophoneFormat PulseAudioInputNode::boundFormat() const {
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    if (!bound_) return MicrophoneFormat(0, 0);
    return MicrophoneFormat(bound_->sampleSpec.rate, bound_->sampleSpec.channels);
}

// Reuses a connection that is still ready and otherwise opens a new one. It takes the lock itself
// and waits, so the caller must not hold it.
Status PulseAudioInputNode::connect() {
    if (connection_) {
        {
            PulseAudioConnection::Lock lock(*connection_);
            if (connection_->ready()) return Ok{};
            stopLocked();
        }
        connection_.reset();  // the server went away; try afresh
    }
    auto opened = PulseAudioConnection::open(server_, queue_);
    if (!opened) return opened.error();
    connection_ = std::move(opened).value();

    PulseAudioConnection::Lock lock(*connection_);
    connection_->setFailureHandler([this] {
        // An idle connection that drops needs no notice, as the next connect() replaces it.
        if (stream_) configurationChanged();
    });
    pa_context_set_subscribe_callback(connection_->context(), sourceEvent, this);
    if (!connection_->await(pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SOURCE, nullptr,
                                                 nullptr))) {
        return connection_->lastError();
    }
    return Ok{};
}

// Asks the server for one source, by name if given and otherwise by index, with the lock held
// once. An error means no answer came; an empty optional means the server answered without a
// source. The callback writes into `query` on this stack, which works because await() returns only
// once the operation has ended or been cancelled.
Result<std::optional<PulseAudioInputNode::Source>> PulseAudioInputNode::lookUp(const char* name, std::uint32_t index) {
    struct Query {
        PulseAudioConnection* connection;
        std::optional<Source> source;
    } query{connection_.get(), std::nullopt};
    auto received = [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (eol == 0 && info) {
            Source source;
            source.index = info->index;
            source.name = info->name ? info->name : "";
            source.sampleSpec = info->sample_spec;
            source.streamSpec = info->sample_spec;
            if (sampleFormat(info->sample_spec.format) == AudioSampleFormat::unsupported) {
                source.streamSpec.format = PA_SAMPLE_FLOAT32LE;  // the server converts for us
            }
            source.channelMap = info->channel_map;
            source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            q->source = std::move(source);
        }
        q->connection->signal();
    };
    pa_operation* operation = name ? pa_context_get_source_info_by_name(connection_->context(), name, received, &query)
                                   : pa_context_get_source_info_by_index(connection_->context(), index, received, &query);
    if (!connection_->await(operation)) {
        if (!connection_->ready()) return connection_->lastError();
        return PulseAudioConnection::error(PA_ERR_TIMEOUT);
    }
    return query.source;
}

Result<std::uint32_t> PulseAudioInputNode::defaultSource() {
    if (auto status = connect(); !status) return status.error();
    PulseAudioConnection::Lock lock(*connection_);
    struct Query {
        PulseAudioConnection* connection;
        std::string name;
    } query{connection_.get(), {}};
    auto received = [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        if (info && info->default_source_name) q->name = info->default_source_name;
        q->connection->signal();
    };
    if (!connection_->await(pa_context_get_server_info(connection_->context(), received, &query))) {
        if (!connection_->ready()) return connection_->lastError();
        return PulseAudioConnection::error(PA_ERR_TIMEOUT);
    }
    if (query.name.empty()) return std::uint32_t{0};
    auto source = lookUp(query.name.c_str(), 0);
    if (!source) return source.error();
    // A sink's monitor carries what the computer plays, not what the user says.
    if (!*source || (*source)->monitor) return std::uint32_t{0};
    // The shift frees 0 for "none": source 0 becomes identifier 1, source 3 becomes 4, and bind()
    // takes the 1 off again.
    return (*source)->index + 1;
}

Status PulseAudioInputNode::bind(std::uint32_t id) {
    if (auto status = connect(); !status) return status;
    PulseAudioConnection::Lock lock(*connection_);
    // Without this, 0 - 1 would wrap to 4294967295, libpulse's invalid index.
    if (id == 0) return PulseAudioConnection::error(PA_ERR_NOENTITY);
    auto source = lookUp(nullptr, id - 1);
    if (!source) return source.error();
    if (!*source) return PulseAudioConnection::error(PA_ERR_NOENTITY);
    // Replaced only on success, so a failed lookup leaves the former binding.
    bound_ = std::move(**source);
    return Ok{};
}

// Returns once the stream is ready, has failed or the wait ran out. A second call while a stream
// exists on a live connection does nothing, so a rebuild needs stop() first.
Status PulseAudioInputNode::start() {
    if (auto status = connect(); !status) return status;
    bool unbound;
    {
        PulseAudioConnection::Lock lock(*connection_);
        if (stream_) return Ok{};
        unbound = !bound_;
    }
    if (unbound) {
        // Nobody chose a source: record from the default, as an unconfigured engine would.
        auto id = defaultSource();
        if (!id) return id.error();
        if (*id == 0) return PulseAudioConnection::error(PA_ERR_NOENTITY);
        if (auto status = bind(*id); !status) return status;
    }
    // Not nested: waiting on the loop releases the lock only once.
    PulseAudioConnection::Lock lock(*connection_);
    changeNotified_ = false;
    changePending_ = false;
    pending_.clear();

    stream_ = pa_stream_new(connection_->context(), "Microphone", &bound_->streamSpec, &bound_->channelMap);
    if (!stream_) return connection_->lastError();
    pa_stream_set_state_callback(stream_, streamStateChanged, this);
    pa_stream_set_read_callback(stream_, streamReadable, this);
    pa_stream_set_suspended_callback(stream_, streamSuspended, this);
    pa_stream_set_moved_callback(stream_, streamMoved, this);

    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);  // every field "server's choice"
    // For stereo float32 and 4096 frames this is 4096 * 8 = 32768 bytes.
    attributes.fragsize = static_cast<std::uint32_t>(tapBufferFrames_ * pa_frame_size(&bound_->streamSpec));
    // The stream is to stay on this source instead of being moved by the server, which is also
    // asked to fit the source's latency to the fragment size.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, bound_->name.c_str(), &attributes, flags) < 0) {
        Error error = connection_->lastError();
        stopLocked();
        return error;
    }
    pa_stream* stream = stream_;
    connection_->waitUntil([stream] {
        auto state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    // The state tells more than the wait's result: a stream still being created ran out of time,
    // any other was refused or lost its server.
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
        Error error = connection_->ready() ? connection_->lastError() : PulseAudioConnection::error(PA_ERR_CONNECTIONTERMINATED);
        if (pa_stream_get_state(stream_) == PA_STREAM_CREATING) error = PulseAudioConnection::error(PA_ERR_TIMEOUT);
        stopLocked();
        return error;
    }
    // Set only now, so failures up to here are told by the return value and not by the stream
    // callbacks.
    streaming_ = true;
    return Ok{};
}

void PulseAudioInputNode::stop() {
    if (!connection_) return;
    PulseAudioConnection::Lock lock(*connection_);
    stopLocked();
}

// Needs the lock held and may be called without a stream. `streaming_` drops first, so the
// stream's own teardown does not count as a configuration change.
void PulseAudioInputNode::stopLocked() {
    streaming_ = false;
    flushPending();
    if (!stream_) return;
    // Cleared before the stream is disconnected, since later state changes must not reach a node
    // that may be gone.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

void PulseAudioInputNode::setConfigurationChangeHandler(std::function<void()> handler) {
    std::optional<PulseAudioConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    changeHandler_ = std::move(handler);
    // A change that came before the handler is reported now, on the caller's thread and with the
    // lock held if there is a connection.
    if (changeHandler_ && changePending_) {
        changePending_ = false;
        changeHandler_();
    }
}

// One lost microphone can raise several signs, such as a source removal and a failed stream; the
// first is reported and the rest are dropped until start() resets the flag.
void PulseAudioInputNode::configurationChanged() {
    if (changeNotified_) return;
    changeNotified_ = true;
    if (changeHandler_) {
        changeHandler_();
    } else {
        changePending_ = true;
    }
}

void PulseAudioInputNode::deliver(const void* data, std::size_t bytes) {
    // The server hands over whatever its source produced: a sound card about the fragment we asked
    // for, a pipe source 4 KiB at a time. Scraps are gathered until at least half the tap's buffer
    // size is there, so everything after the tap runs once per ~43-85 ms instead of once per scrap,
    // while a block of about the asked size goes on at once, without waiting for the next one.
    const std::size_t frameBytes = pa_frame_size(&bound_->streamSpec);
    // With mono float32 and 4096 frames this is 2048 * 4 = 8192 bytes, so a 4096-byte piece waits
    // for a second one. The lower bound of 1 keeps a tap size of 1 from giving 0.
    const std::size_t enough = std::max<std::size_t>(1, tapBufferFrames_ / 2) * frameBytes;
    auto* p = static_cast<const std::uint8_t*>(data);
    // Only with nothing gathered, or this block would overtake older audio.
    if (pending_.empty() && bytes >= enough) {
        const std::size_t whole = bytes / frameBytes * frameBytes;
        emit(p, whole / frameBytes);  // straight from the server's memory, without a copy
        // Bytes past the last whole frame start the next buffer: of 8195 bytes with 4-byte frames,
        // 8192 go out and 3 stay.
        pending_.assign(p + whole, p + bytes);
        return;
    }
    pending_.insert(pending_.end(), p, p + bytes);
    if (pending_.size() < enough) return;
    const std::size_t whole = pending_.size() / frameBytes * frameBytes;
    emit(pending_.data(), whole / frameBytes);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
}

void PulseAudioInputNode::flushPending() {
    if (!bound_ || pending_.empty()) return;
    const std::size_t frameBytes = pa_frame_size(&bound_->streamSpec);
    // No minimum size applies here; a trailing partial frame is dropped.
    const std::size_t frames = pending_.size() / frameBytes;
    // The last part of a buffer is audio the user said before the stop: hand it over too.
    if (frames) emit(pending_.data(), frames);
    pending_.clear();
}

// Hands whole frames to the tap on the calling thread. `data` points into libpulse's block,
// `silence_` or `pending_`, so it holds good only during the call.
void PulseAudioInputNode::emit(const void* data, std::size_t frames) {
    if (!tap_) return;
    AudioBuffer buffer{audioFormat(bound_->streamSpec), data, frames};
    try {
        (*tap_)(buffer);
    } catch (...) {
        // Nothing may unwind into libpulse; the tap owner reports its own failures.
    }
}

void PulseAudioInputNode::streamStateChanged(pa_stream* stream, void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    node->connection_->signal();
    if (node->streaming_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) node->configurationChanged();
}

void PulseAudioInputNode::streamReadable(pa_stream* stream, std::size_t, void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        // Nothing was peeked in these cases, so there is nothing to drop. A hole differs: it has a
        // length but no data, and must be dropped like a block.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
        if (data) {
            node->deliver(data, bytes);
        } else {
            // A hole: the server lost audio. Silence of the same length keeps the timeline intact.
            node->silence_.assign(bytes, 0);
            // Zero bytes are silence in int16, int32 and float32, and lookUp() sets no other
            // stream format.
            node->deliver(node->silence_.data(), bytes);
        }
        pa_stream_drop(stream);
    }
}

void PulseAudioInputNode::streamSuspended(pa_stream* stream, void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    // Also called on resume, when the query returns 0 and nothing is reported.
    if (node->streaming_ && pa_stream_is_suspended(stream) == 1) node->configurationChanged();
}

void PulseAudioInputNode::streamMoved(pa_stream*, void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    if (node->streaming_) node->configurationChanged();
}

void PulseAudioInputNode::sourceEvent(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                                      void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    if (!node->streaming_ || !node->bound_ || index != node->bound_->index) return;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        node->configurationChanged();
    } else if (kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
        // The event does not say what changed, and it may be just the volume, so the source is
        // looked up again. The reply goes to sourceInfoChanged() instead of being waited for in a
        // callback; the unref gives up our reference and leaves the request running.
        if (auto* operation = pa_context_get_source_info_by_index(context, index, sourceInfoChanged, self)) {
            pa_operation_unref(operation);
        }
    }
}

void PulseAudioInputNode::sourceInfoChanged(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* node = static_cast<PulseAudioInputNode*>(self);
    // The stream may have stopped or the binding changed since the request.
    if (eol != 0 || !info || !node->streaming_ || !node->bound_ || info->index != node->bound_->index) return;
    // Compared with the source's own format: for a source recorded as float32 in place of its own
    // layout, `streamSpec` would differ though nothing changed.
    if (!sameSpec(info->sample_spec, node->bound_->sampleSpec)) node->configurationChanged();
}

}  // namespace lumeno
