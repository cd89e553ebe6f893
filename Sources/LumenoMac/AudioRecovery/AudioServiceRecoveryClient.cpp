/*
 * Carries one restart request at a time to the helper and gives its caller a single answer.
 * restart() checks the registration and the running binary, stamps the request, arms a timeout and
 * starts a connection. Connection events are posted to the main queue, where they and the timeout
 * meet in finish(); the first to arrive settles the request and the rest are dropped.
 */
#include "AudioRecovery/AudioServiceRecoveryClient.h"

#include "AudioRecoveryIdentity.h"
#include "AudioRecoveryPeer.h"
#include "Platform/SystemctlServiceManager.h"
#include "Platform/UnixAudioRecoveryConnection.h"

namespace lumeno {

std::shared_ptr<AudioServiceRecoveryClient> AudioServiceRecoveryClient::create(SerialQueueRef mainQueue,
                                                                               std::shared_ptr<ServiceManager> service,
                                                                               SelfCheck selfCheck,
                                                                               ConnectionFactory makeConnection) {
    return std::shared_ptr<AudioServiceRecoveryClient>(new AudioServiceRecoveryClient(
        std::move(mainQueue), std::move(service), std::move(selfCheck), std::move(makeConnection)));
}

std::shared_ptr<AudioServiceRecoveryClient> AudioServiceRecoveryClient::createInstalled(SerialQueueRef mainQueue) {
    return create(
        std::move(mainQueue),
        std::make_shared<SystemctlServiceManager>(AudioRecoveryIdentity::socketUnit(),
                                                  AudioRecoveryIdentity::serviceUnit()),
        [] { return AudioRecoveryPeer::checkSelfRunsBinary(AudioRecoveryIdentity::applicationBinary()); },
        [] {
            // A new connection for each request, since one connection carries only one.
            return std::make_shared<UnixAudioRecoveryConnection>(AudioRecoveryIdentity::socketPath());
        });
}

AudioServiceRecoveryClient::AudioServiceRecoveryClient(SerialQueueRef mainQueue,
                                                       std::shared_ptr<ServiceManager> service, SelfCheck selfCheck,
                                                       ConnectionFactory makeConnection)
    : mainQueue_(std::move(mainQueue)), service_(std::move(service)), selfCheck_(std::move(selfCheck)),
      makeConnection_(std::move(makeConnection)) {}

void AudioServiceRecoveryClient::restart(Completion completion) {
    // A stored completion marks a request as running. The second caller is refused at once and the
    // first request is left untouched.
    if (completion_) {
        completion(false, alreadyRunningMessage);
        return;
    }
    if (service_->status() != ServiceManager::Registration::enabled || !selfCheck_()) {
        completion(false, needsApprovalMessage);
        return;
    }
    // The stamp tells requests apart: if request 1 times out and request 2 starts, a late event
    // from 1 still carries 1, and finish() drops it because request_ is now 2.
    auto request = ++request_;
    completion_ = std::move(completion);
    connection_ = makeConnection_();

    // Events come on any thread; they hold the client weakly and carry their request's stamp.
    std::weak_ptr<AudioServiceRecoveryClient> weak = weak_from_this();
    auto post = [weak, request](bool ok, std::string message) {
        if (auto self = weak.lock()) self->post(request, ok, std::move(message));
    };
    AudioRecoveryConnection::Handlers handlers;
    handlers.reply = [post](bool ok, const std::string& message) { post(ok, message); };
    handlers.failed = [post](const Error& error) { post(false, requestFailedPrefix + error.localizedDescription()); };
    handlers.invalidReply = [post] { post(false, invalidInterfaceMessage); };
    handlers.interrupted = [post] { post(false, disconnectedMessage); };
    handlers.invalidated = [post] { post(false, unavailableMessage); };

    // Armed before start(), so the time spent connecting counts towards the timeout as well.
    timer_ = mainQueue_->asyncAfter(timeout, [weak, request] {
        if (auto self = weak.lock()) self->finish(request, false, timedOutMessage);
    });
    connection_->start(std::move(handlers));
}

void AudioServiceRecoveryClient::post(std::uint64_t request, bool ok, std::string message) {
    std::weak_ptr<AudioServiceRecoveryClient> weak = weak_from_this();
    mainQueue_->async([weak, request, ok, message = std::move(message)] {
        if (auto self = weak.lock()) self->finish(request, ok, message);
    });
}

void AudioServiceRecoveryClient::finish(std::uint64_t request, bool ok, const std::string& message) {
    // An event and the timeout may both be queued for the same request; the later one finds
    // completion_ empty and stops here.
    if (!completion_ || request != request_) return;
    auto completion = std::move(completion_);
    // Emptied explicitly, because a moved-from std::function is not guaranteed to be empty and
    // restart() reads it as the busy mark.
    completion_ = nullptr;
    auto connection = std::move(connection_);
    connection_.reset();
    if (timer_) timer_->cancel();
    timer_.reset();
    if (connection) connection->invalidate();
    // Called last, when the client is idle again, so the callback may itself call restart()
    // without being refused as already running.
    completion(ok, message);
}

}  // namespace lumeno
