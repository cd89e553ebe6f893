#include "DefaultMicrophoneObserver.h"

#include "PlatformWords.h"

#include <atomic>

#include "MicrophoneDeviceAccess.h"
#include "PulseAudioConnection.h"

namespace lumeno {

// What queued calls need; it outlives the observer so that a call already queued can check it.
struct DefaultMicrophoneObserver::Delivery {
    SerialQueueRef queue;
    std::function<void()> changed;
    std::atomic<bool> observing{false};
};

namespace {

Error observeError(int status) {
    return Error::make(MicrophoneDeviceAccess::statusDomain, status,
                       std::string("Could not observe ") + PlatformWords::theSystem + "'s microphone changes (" +
                           std::to_string(status) + ").");
}

}  // namespace

Result<std::unique_ptr<DefaultMicrophoneObserver>> DefaultMicrophoneObserver::create(SerialQueueRef queue,
                                                                                     std::function<void()> changed,
                                                                                     const std::string& server) {
    std::unique_ptr<DefaultMicrophoneObserver> observer(new DefaultMicrophoneObserver());
    observer->delivery_ = std::make_shared<Delivery>();
    observer->delivery_->queue = std::move(queue);
    observer->delivery_->changed = std::move(changed);

    auto connection = PulseAudioConnection::open(server);
    if (!connection) return observeError(static_cast<int>(connection.error().code()));
    observer->connection_ = std::move(connection).value();
    auto& link = *observer->connection_;

    PulseAudioConnection::Lock lock(link);
    // Subscribe before reading the default: a change that lands in between is then an event whose
    // answer comes after the first one, not a change nobody sees.
    pa_context_set_subscribe_callback(
        link.context(),
        [](pa_context* context, pa_subscription_event_type_t type, std::uint32_t, void* self) {
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
                static_cast<DefaultMicrophoneObserver*>(self)->readDefault(context);
            }
        },
        observer.get());
    if (!link.await(pa_context_subscribe(link.context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))) {
        return observeError(static_cast<int>(link.lastError().code()));
    }
    auto initial = [](pa_context*, const pa_server_info* info, void* self) {
        auto* starting = static_cast<DefaultMicrophoneObserver*>(self);
        starting->seen(info);
        starting->connection_->signal();
    };
    if (!link.await(pa_context_get_server_info(link.context(), initial, observer.get())) || !observer->known_) {
        return observeError(static_cast<int>(link.lastError().code()));
    }
    observer->delivery_->observing = true;
    return observer;
}

// On the loop thread: a server event came; ask for the default source. Answers arrive in request
// order, so each change is seen once. The context comes with the event: `connection_` belongs to the
// owner's thread, where stop() may be releasing it at this moment.
void DefaultMicrophoneObserver::readDefault(pa_context* context) {
    auto received = [](pa_context*, const pa_server_info* info, void* self) {
        static_cast<DefaultMicrophoneObserver*>(self)->seen(info);
    };
    if (auto* operation = pa_context_get_server_info(context, received, this)) {
        pa_operation_unref(operation);
    }
}

// On the loop thread: compare an answer with the last default seen. The first answer is where the
// observer starts, whichever request it answers.
void DefaultMicrophoneObserver::seen(const pa_server_info* info) {
    if (!info) return;
    std::string name = info->default_source_name ? info->default_source_name : "";
    if (!known_) {
        defaultName_ = std::move(name);
        known_ = true;
        return;
    }
    // PipeWire's server names no source while its session manager picks the next default (just
    // after the default went away); the pick follows as another event. Reporting the gap would
    // rebuild the path twice, the first time on whatever the placeholder resolves to.
    if (name == "@DEFAULT_SOURCE@") return;
    if (name == defaultName_) return;
    defaultName_ = std::move(name);
    auto delivery = delivery_;
    delivery->queue->async([delivery] {
        if (delivery->observing) delivery->changed();
    });
}

bool DefaultMicrophoneObserver::observing() const { return delivery_ && delivery_->observing; }

void DefaultMicrophoneObserver::stop() {
    if (!delivery_ || !delivery_->observing.exchange(false)) return;
    connection_.reset();  // unsubscribes and lets go of the loop thread
}

DefaultMicrophoneObserver::~DefaultMicrophoneObserver() {
    stop();
    connection_.reset();
}

}  // namespace lumeno
