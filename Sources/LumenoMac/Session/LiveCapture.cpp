/*
 * Runs one live capture: microphone audio is converted, stored locally, gated and sent over a
 * WebSocket, and the service's messages drive readiness, renewal and the end. The public
 * operations and the hardware and network callbacks hop to `queue_`, where the session's state is
 * worked on; the controller's callbacks go to `mainQueue_`. Sound travels from the tap in
 * capture() through handleConverted() and enqueue() to pump(), which sends one frame at a time.
 * Random generations for socket and hardware mark late callbacks as stale. start() opens the
 * connection, and finish() makes the session terminal.
 */
#include "Session/LiveCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "LUAudioPerform.h"
#include "MicrophoneConverter.h"
#include "MicrophoneInput.h"

namespace lumeno {

namespace {

// How far the upload may fall behind: as much audio as 600 of the microphone's 4096-frame buffers at
// 48 kHz hold (about 51 s of wire audio, a little more than the rotation buffer). Measured in audio,
// not messages, because the server decides the buffer size: small blocks would otherwise shrink it.
constexpr std::size_t maximumQueuedAudioBytes = 600 * 4096;
// Limits and intervals in seconds. Those that checkDeadline() tests are noticed at the first timer
// tick after they have passed. A renewal that begins at 1140 s has 45 s to finish, so it is over
// by about 1185 s, before the 1250 s default life of a WebSocketRequest runs out.
constexpr double connectLimit = 20;
constexpr double rotationLimit = 45;
constexpr double sendLimit = 10;
constexpr double drainLimit = 25;
constexpr double pongLimit = 10;
constexpr double leaseLimit = 15;
constexpr double socketLife = 1140;
constexpr double heartbeatInterval = 5;
constexpr double pingInterval = 10;
constexpr double sampleInterval = 30;
// Scheduled by fail() on the queue and not tested by checkDeadline(), which returns early while a
// failure is being reported.
constexpr double failureReportGrace = 2;
constexpr std::uint32_t tapFrames = 4096;
constexpr int normalClosure = 1000;
constexpr int goingAway = 1001;

constexpr const char* audioDomain = "LumenoAudio";

// 1.2345 s gives 1234, and a difference of -0.5 s gives 0.
std::int64_t milliseconds(double seconds) {
    // Fraction dropped; a clock that stepped back counts as no gap.
    return seconds > 0 ? static_cast<std::int64_t>(seconds * 1000) : 0;
}

// The network interruption the supervision limits raise: the URL-loading time-out, no user info.
Error timedOut() { return Error(Error::urlDomain, URLError::timedOut); }

// Decides whether fail() tells the service before it ends the session. Errors of other domains,
// and audio codes not listed here, end it at once. Code 1 is raised below for a microphone change
// that does not settle, code 5 for a microphone that gives no audio.
bool reportableMicrophoneFailure(const Error& error) {
    if (error.domain() != audioDomain) return false;
    const auto code = error.code();
    return code == 1 || code == 2 || code == 4 || code == 5;
}

}  // namespace

std::filesystem::path LiveCapture::recoveryDirectory() {
    // Worked out on the first call and kept for the life of the process, so later calls return the
    // same folder.
    static const std::filesystem::path directory = [] {
        auto folder = RecoveryAudio::defaultDirectory();
        return folder ? *folder : std::filesystem::path(RecoveryAudio::relativeDirectory);
    }();
    return directory;
}

// Builds the socket request before the session exists, so a base URL that makes no request comes
// back as an error with nothing to tear down. The same `captureID` goes into the request and the
// session, which ties the diagnostics to the connection. The session has to be owned by a
// shared_ptr, since hop() and the callbacks rely on weak_from_this().
Result<std::shared_ptr<LiveCapture>> LiveCapture::create(std::string token, std::string connectionID,
                                                         LiveCaptureCallbacks callbacks,
                                                         LiveCaptureEnvironment environment) {
    const std::string captureID = Uuid::random().string();
    auto request = LiveProtocol::socketRequest(environment.baseURL, token, connectionID, captureID);
    if (!request) return request.error();
    return std::make_shared<LiveCapture>(Private{}, std::move(token), std::move(connectionID), captureID,
                                         std::move(callbacks), std::move(environment), std::move(*request));
}

// Members are initialised in the order of their declaration, so `clock_` and `audio_` must be
// declared before the members that read them here, such as `lastBuffer_`, `microphoneHealth_` and
// `engine_`.
LiveCapture::LiveCapture(Private, std::string token, std::string connectionID, std::string captureID,
                         LiveCaptureCallbacks callbacks, LiveCaptureEnvironment environment, WebSocketRequest request)
    : clock_(std::move(environment.clock)),
      queue_(std::move(environment.queue)),
      mainQueue_(std::move(environment.mainQueue)),
      audio_(std::move(environment.audio)),
      sockets_(std::move(environment.sockets)),
      diagnostics_(std::move(environment.diagnostics)),
      recoveryDirectory_(std::move(environment.recoveryDirectory)),
      gateAudio_(std::move(environment.gateAudio)),
      callbacks_(std::move(callbacks)),
      engine_(audio_->makeEngine()),
      socketRequest_(std::move(request)),
      recoveryAPI_(std::move(environment.recoveryHttp), environment.baseURL),
      connectionID_(std::move(connectionID)),
      captureID_(std::move(captureID)),
      lastBuffer_(clock_->now()),
      lastDiagnostic_(lastBuffer_),
      lastHeartbeat_(lastBuffer_),
      sendStarted_(lastBuffer_),
      started_(lastBuffer_),
      microphoneHealth_(clock_->uptime()),
      lastPing_(lastBuffer_) {
    recoveryAPI_.setToken(std::move(token));
    // The socket is made here but stays unopened until start() calls resume().
    socket_ = sockets_(socketRequest_);
}

LiveCapture::~LiveCapture() {
    // A session dropped without `finish()` must not leave the microphone or the socket running.
    if (!terminal_) {
        // A terminal session has released all this in finish(). The calls are made directly,
        // because a hop would find that the weak pointer can no longer be locked.
        if (defaultMicrophoneObserver_) defaultMicrophoneObserver_->stop();
        if (engine_) {
            if (configurationObserved_) engine_->setConfigurationChangeHandler(nullptr);
            (void)LUAudioPerform([&] { engine_->stop(); });
            if (tapped_) (void)LUAudioPerform([&] { engine_->inputNode().removeTap(0); });
        }
        if (socket_) socket_->cancel(normalClosure);
        if (leaseRequest_) leaseRequest_->cancel();
        if (timer_) timer_->cancel();
    }
}

// MARK: Public operations

void LiveCapture::start() {
    record("capture_start", {{"capture_id", captureID_}});
    hop([](LiveCapture& self) {
        if (self.terminal_) return;
        // The connect limit counts from here and not from construction, so a session may wait
        // before it is started.
        self.started_ = self.clock_->now();
        if (self.socket_) self.socket_->resume();
        self.receive();
        std::weak_ptr<LiveCapture> weak = self.weak_from_this();
        // The timer holds the session weakly; a strong pointer would keep the session alive
        // through its own `timer_`.
        self.timer_ = self.queue_->repeating(1, [weak] {
            if (auto session = weak.lock()) session->checkDeadline();
        });
    });
}

void LiveCapture::stop() {
    hop([](LiveCapture& self) {
        if (self.terminal_) return;
        self.stopping_ = true;
        // Keeps `hardwareGeneration_`, so converted buffers already posted to the queue still pass
        // the check in handleConverted().
        self.stopEngine(false);
        // A renewal or recovery starts the drain once its new socket is ready.
        if (self.rotating_ || self.drainStarted_) return;
        // One more pass through the queue, so that buffers handed over before the tap went are queued first.
        self.hop([](LiveCapture& again) { again.beginDrain(); });
    });
}

void LiveCapture::cancel() {
    // Set on the caller's thread, ahead of the hop. deliver() tests the flag when a callback is
    // about to run, so callbacks already waiting on the main queue are dropped too.
    cancelled_->store(true);
    // Holds the session until `finish()` has run, so that its closing records are kept even when the
    // caller lets go of it at once.
    queue_->async([self = shared_from_this()] { self->finish(); });
}

void LiveCapture::handleLeaseFailure(Error error, double requestStarted) {
    hop([error = std::move(error), requestStarted](LiveCapture& self) {
        // Only a retryable failure may be ignored; any other goes on and ends the session through
        // recoverTransport(). With `connectedAt_` at 105, a retryable failure of a renewal sent at
        // 100 is dropped, while one sent at 110 can start a recovery.
        if (TransportRecovery::retryable(error)) {
            if (self.transportRecovery_.active()) return;
            // A renewal sent before the current socket became ready says nothing about it.
            if (self.connectedAt_ > requestStarted) return;
        }
        self.recoverTransport(error, "lease");
    });
}

void LiveCapture::observeBackend(nlohmann::json response, double requestStarted) {
    hop([response = std::move(response), requestStarted](LiveCapture& self) {
        // A revision matters only while the socket is in normal use. A recovery is covered as
        // well, because `rotating_` is true for as long as it lasts.
        if (!self.ready_ || self.rotating_ || self.stopping_ || self.terminal_ || self.failureReporting_ ||
            self.drainStarted_) {
            return;
        }
        auto revision = BackendHandoff::revision(response);
        if (!revision) {
            self.fail(revision.error());
            return;
        }
        if (self.backendHandoff_.observe(*revision, requestStarted)) self.rotate("backend_deployed");
    });
}

// MARK: Microphone start and the audio path

Status LiveCapture::capture() {
    // Made at the first start and kept across microphone rebuilds. It comes before the hardware,
    // so without a store the microphone is not opened.
    if (!recoveryAudio_) {
        auto store = RecoveryAudio::create(recoveryDirectory_, RecoveryAudio::defaultMaxFiles,
                                           RecoveryAudio::defaultSegmentBytes, *clock_);
        if (!store) return store.error();
        recoveryAudio_ = std::move(*store);
    }
    auto converter = std::make_shared<MicrophoneConverter>();
    // The callbacks below carry this value. Once stopEngine(true) has replaced
    // `hardwareGeneration_`, whatever the former engine still delivers no longer matches and is
    // ignored.
    const Generation generation = hardwareGeneration_;

    std::string stage = "Create audio input node";
    Fields fields;
    std::optional<Error> setupError;
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    const auto clock = clock_;
    const auto queue = queue_;

    // LUAudioPerform hands an exception back as a value. Ordinary failures go into `setupError`,
    // since a return in the block leaves only the block. `stage` is updated before each step, so
    // either kind of error names the step that failed and carries the facts gathered until then.
    auto exception = LUAudioPerform([&] {
        stage = "Create audio input node";
        AudioInputNode& node = engine_->inputNode();

        stage = "Select and inspect macOS default input";
        auto device = node.deviceAccess();
        auto prepared = MicrophoneInput::prepare(*device, [&](const Fields& facts) {
            for (const auto& [key, value] : facts) fields[key] = value;
            Fields event = facts;
            event["capture_id"] = captureID_;
            record("audio_format", std::move(event));
        });
        if (!prepared) {
            setupError = prepared.error();
            return;
        }

        stage = "Inspect audio node formats";
        fields["audio_input_format"] = node.inputFormat(0).description();
        fields["audio_output_format"] = node.outputFormat(0).description();

        stage = "Install microphone tap";
        node.installTap(0, tapFrames, [weak, clock, queue, converter, generation](const AudioBuffer& buffer) {
            // The microphone's event thread (in the application the session queue itself): read the
            // capture time, convert, and queue the rest, so nothing of the session runs inside libpulse.
            const double capturedAt = clock->now();
            auto converted = converter->convert(buffer);
            if (!converted) {
                // The error counts only while its engine is the current one; a last buffer from a
                // replaced engine must not end the session.
                queue->async([weak, error = converted.error(), generation] {
                    auto session = weak.lock();
                    if (session && generation == session->hardwareGeneration_) session->fail(error);
                });
                return;
            }
            queue->async([weak, bytes = std::move(*converted), capturedAt, generation]() mutable {
                if (auto session = weak.lock()) session->handleConverted(std::move(bytes), capturedAt, generation);
            });
        });
        // Set as soon as the tap is in, so that stopEngine() removes it even when a later step
        // fails.
        tapped_ = true;

        stage = "Prepare audio engine";
        engine_->prepare();

        stage = "Start audio engine";
        if (auto startedEngine = engine_->start(); !startedEngine) setupError = startedEngine.error();
    });
    if (exception) return DiagnosticEvidence::audioError(*exception, stage, fields);
    if (setupError) return DiagnosticEvidence::audioError(*setupError, stage, fields);

    // Fresh baselines: the time the start took must not count as an audio gap, and a rebuilt
    // microphone has to be confirmed again.
    lastBuffer_ = clock_->now();
    microphoneHealth_ = MicrophoneReadiness(clock_->uptime());
    inputSilent_ = false;

    // Attached after the engine has started. The notice is posted to the queue instead of being
    // handled where it arises, because the rebuild it can lead to tears down the very engine that
    // sent it.
    engine_->setConfigurationChangeHandler([weak, queue, generation] {
        queue->async([weak, generation] {
            if (auto session = weak.lock()) session->microphoneChanged(generation, "engine_configuration_changed");
        });
    });
    configurationObserved_ = true;
    auto observer = audio_->observeDefaultInput(queue_, [weak, generation] {
        if (auto session = weak.lock()) session->microphoneChanged(generation, "default_input_changed");
    });
    // The engine is already running here; the caller passes the error to fail(), which stops it.
    if (!observer) return observer.error();
    defaultMicrophoneObserver_ = std::move(*observer);

    record("audio_engine_started", {{"capture_id", captureID_}});
    return Ok{};
}

// Takes one converted block through a fixed order: gap measurement, local store, microphone
// checks, then hold, drop or upload. The store comes before the checks, so audio that arrives
// during a renewal or a drain is kept locally even though it is not sent at once.
void LiveCapture::handleConverted(std::string bytes, double capturedAt, Generation generation) {
    if (terminal_ || failureReporting_) return;
    // A buffer from an engine that has since been torn down.
    if (generation != hardwareGeneration_) return;

    const double now = clock_->now();
    // Measured before the return for empty bytes, because an empty result still shows that the
    // engine is delivering buffers.
    maxAudioGapMs_ = std::max(maxAudioGapMs_, milliseconds(now - lastBuffer_));
    lastBuffer_ = now;
    if (bytes.empty()) return;

    // Nothing is captured without a local copy.
    if (recoveryAudio_) {
        if (auto stored = recoveryAudio_->append(bytes); !stored) {
            fail(Error::make(RecoveryAudio::errorDomain, RecoveryAudio::captureStoppedCode,
                             "Could not preserve microphone audio locally. Capture stopped to avoid unprotected "
                             "recording.",
                             {{Error::underlyingErrorKey, stored.error()}}));
            return;
        }
    }

    const double uptime = clock_->uptime();
    if (reconfiguration_.expired(uptime)) {
        reconfigureMicrophone();
        return;
    }
    // capture() makes a new MicrophoneReadiness for each engine, so this can be true again after a
    // rebuild, and onReady is then delivered once more. If it happens during a renewal, the return
    // below skips that step and completeRotation() delivers onReady later.
    const bool first = microphoneHealth_.receive(bytes, uptime);
    if (first) reconfiguration_.receivedAudio(uptime);

    if (rotating_) {
        // Used for planned renewals and network recoveries alike. completeRotation() hands the
        // held blocks to enqueue(). A block the buffer refuses fails the session, so the loss does
        // not go unnoticed.
        if (auto held = rotationBuffer_.append(std::move(bytes)); !held) fail(held.error());
        return;
    }
    // While draining, the bytes are kept only in the recovery store.
    if (drainStarted_) return;

    if (first) {
        record("audio_callbacks_started", {{"capture_id", captureID_}, {"sample_rate", "24000"}, {"channels", "1"}});
        // Queued ahead of the first audio; the pump() at the end of enqueue() starts sending both.
        queueMessage(LiveProtocol::heartbeat());
        deliver(callbacks_.onReady);
    }
    enqueue(std::move(bytes), capturedAt);
}

void LiveCapture::enqueue(std::string data, std::optional<double> capturedAt) {
    // A stalled upload stops the capture instead of dropping queued audio silently.
    if (queuedAudioBytes_ >= maximumQueuedAudioBytes) {
        failMessage("Audio upload stalled; microphone stopped before its buffer overflowed");
        return;
    }
    // Events are queued in the order the gate gives them, so a pause keeps its place between the
    // audio around it.
    for (auto& event : gate_.consume(std::move(data), capturedAt)) {
        if (event.kind == GateEvent::Kind::audio) {
            if (gateAudio_) gateAudio_(event.data);
            queueFrame(LiveProtocol::audioAppend(event.data, gate_.speechStartedAt(), capturedAt), event.data.size());
        } else {
            queueMessage(LiveProtocol::pause());
        }
    }
    // Taken before pump() removes a frame, so that it shows the queue at its fullest.
    maxQueuePackets_ = std::max(maxQueuePackets_, static_cast<std::int64_t>(packets_.size()));
    pump();
}

// Hands at most one frame to the socket: `sending_` stays true until sendCompleted() clears it and
// pumps again. With three packets queued when a drain starts, the three go out in turn, and the
// next call finds the queue empty and sends the stop message. `stopSent_` keeps that to one stop
// message per connection.
void LiveCapture::pump() {
    if (!ready_ || terminal_ || failureReporting_ || sending_ || !socket_) return;
    std::string text;
    if (!packets_.empty()) {
        text = std::move(packets_.front().text);
        queuedAudioBytes_ -= packets_.front().audioBytes;
        packets_.pop_front();
    } else {
        if (!drainStarted_ || stopSent_) return;
        stopSent_ = true;
        text = LiveProtocol::frameText(LiveProtocol::stop());
    }

    sending_ = true;
    sendStarted_ = clock_->now();
    const Generation generation = socketGeneration_;
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    const auto queue = queue_;
    // True only during the call, this tells a completion that runs inside send() from a later one.
    // Without it such a completion would call pump() from within pump(), one level deeper for each
    // queued packet.
    insideSend_ = true;
    socket_->send(std::move(text), [weak, queue, generation](std::optional<Error> error) {
        // A completion that comes as a task of the session's queue goes on at once; one that comes
        // inside `send` itself hops, so that the pump never runs inside itself.
        if (queue->isCurrent()) {
            if (auto session = weak.lock(); session && !session->insideSend_) {
                session->sendCompleted(generation, std::move(error));
                return;
            }
        }
        queue->async([weak, generation, error = std::move(error)]() mutable {
            if (auto session = weak.lock()) session->sendCompleted(generation, std::move(error));
        });
    });
    insideSend_ = false;
}

void LiveCapture::queueMessage(const nlohmann::json& message) { queueFrame(LiveProtocol::frameText(message), 0); }

// Messages without audio count as 0 bytes, so heartbeats and pauses do not use up the upload
// limit.
void LiveCapture::queueFrame(std::string text, std::size_t audioBytes) {
    packets_.push_back({std::move(text), audioBytes});
    queuedAudioBytes_ += audioBytes;
}

void LiveCapture::sendCompleted(Generation generation, std::optional<Error> error) {
    // A completion from a replaced socket must not clear `sending_`, which by now describes the
    // new one.
    if (terminal_ || generation != socketGeneration_) return;
    maxSendMs_ = std::max(maxSendMs_, milliseconds(clock_->now() - sendStarted_));
    sending_ = false;
    if (error) {
        recoverTransport(*error, "send");
        return;
    }
    pump();
}

void LiveCapture::beginDrain() {
    // Tested again, because a renewal can begin between the two passes of stop();
    // completeRotation() then starts the drain instead.
    if (terminal_ || rotating_ || drainStarted_) return;
    // If the service is not ready yet, pump() returns at once. handleReady() later finds the drain
    // under way, leaves the microphone off and pumps, which sends the stop message.
    drainStarted_ = clock_->now();
    pump();
}

// Ends the session with an error, either at once or after telling the service. The first error
// wins: while the session is terminal or reporting, later calls return without effect.
void LiveCapture::fail(const Error& error) {
    if (terminal_ || failureReporting_) return;
    Fields fields = DiagnosticEvidence::failure(error);
    fields["capture_id"] = captureID_;
    record("capture_failed", std::move(fields));

    if (ready_ && reportableMicrophoneFailure(error)) {
        // Tell the service before ending, so the transcript shows why audio stopped.
        failureReporting_ = true;
        stopEngine(false);
        std::weak_ptr<LiveCapture> weak = weak_from_this();
        // Reached from a failed send, from the service's answer or from the grace timer. The first
        // of them clears the function and makes the session terminal, so the others find nothing
        // to run and onFailure is delivered once.
        finishFailure_ = [weak, error] {
            auto session = weak.lock();
            if (!session || session->terminal_) return;
            session->finishFailure_ = nullptr;
            session->finish();
            // Copied out, so that the closure on the main queue does not need the session to be
            // alive.
            auto onFailure = session->callbacks_.onFailure;
            session->deliver([onFailure, error] {
                if (onFailure) onFailure(error);
            });
        };
        const auto queue = queue_;
        if (socket_) {
            socket_->send(LiveProtocol::captureFailed(error.code()), [weak, queue](std::optional<Error> sendError) {
                // A successful send does not end the session; it goes on waiting for the service's
                // acknowledgement, at most for the grace period.
                if (!sendError) return;
                queue->async([weak] {
                    if (auto session = weak.lock()) session->runFinishFailure();
                });
            });
        }
        queue_->asyncAfter(failureReportGrace, [weak] {
            if (auto session = weak.lock()) session->runFinishFailure();
        });
        return;
    }

    finish();
    auto onFailure = callbacks_.onFailure;
    deliver([onFailure, error] {
        if (onFailure) onFailure(error);
    });
}

void LiveCapture::runFinishFailure() {
    // A copy: the function clears `finishFailure_` while it runs.
    if (auto function = finishFailure_) function();
}

void LiveCapture::failMessage(const std::string& text) { fail(LiveProtocol::failure(text)); }

// The common end for completion, failure and cancel; a second call does nothing. `terminal_` and
// the new socket generation are set first, so that completions set off by the closing steps below
// are ignored. The recovery store is closed after the engine has stopped.
void LiveCapture::finish() {
    if (terminal_) return;
    terminal_ = true;

    finishFailure_ = nullptr;
    socketGeneration_ = Uuid::random();
    if (leaseRequest_) {
        leaseRequest_->cancel();
        leaseRequest_.reset();
    }
    transportRecovery_.complete();
    recordDiagnostics("capture_end");
    stopEngine(false);
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    packets_.clear();
    queuedAudioBytes_ = 0;
    if (recoveryAudio_) {
        // A store that does not close properly is recorded, but the outcome reported to the
        // controller stays the same.
        if (auto closed = recoveryAudio_->close(); !closed) {
            record("capture_failed", DiagnosticEvidence::failure(closed.error()));
        }
        recoveryAudio_.reset();
    }
    closeSocket(normalClosure);
}

// May be called more than once, since the observer, the handler and the tap are each guarded by
// their own state. Pass true when another engine is to follow, so that callbacks of the old one
// become stale; false lets buffers already on the queue through.
void LiveCapture::stopEngine(bool invalidateCallbacks) {
    if (invalidateCallbacks) hardwareGeneration_ = Uuid::random();
    if (defaultMicrophoneObserver_) {
        defaultMicrophoneObserver_->stop();
        defaultMicrophoneObserver_.reset();
    }
    record("audio_engine_stopping", {{"capture_id", captureID_}});
    // Handler and observer go before the engine stops, so that the stop itself cannot come back as
    // a configuration change.
    if (configurationObserved_) {
        engine_->setConfigurationChangeHandler(nullptr);
        configurationObserved_ = false;
    }
    // An exception is recorded and passed over, so that the tap is still removed.
    if (auto exception = LUAudioPerform([&] { engine_->stop(); })) {
        record("capture_failed", DiagnosticEvidence::failure(*exception));
    }
    if (tapped_) {
        if (auto exception = LUAudioPerform([&] { engine_->inputNode().removeTap(0); })) {
            record("capture_failed", DiagnosticEvidence::failure(*exception));
        }
        tapped_ = false;
    }
}

void LiveCapture::recordDiagnostics(const std::string& stage) {
    Fields fields = gate_.diagnostics();
    fields["capture_id"] = captureID_;
    fields["stage"] = stage;
    fields["audio_gap_ms"] = std::to_string(maxAudioGapMs_);
    fields["send_delay_ms"] = std::to_string(maxSendMs_);
    fields["queue_packets_max"] = std::to_string(maxQueuePackets_);
    record("capture_sample", std::move(fields));
    // Each record covers the time since the previous one, so the maxima start again from zero.
    maxAudioGapMs_ = 0;
    maxSendMs_ = 0;
    maxQueuePackets_ = 0;
    lastDiagnostic_ = clock_->now();
}

// MARK: Protocol

void LiveCapture::receive() {
    if (!socket_) return;
    const Generation generation = socketGeneration_;
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    const auto queue = queue_;
    socket_->receive([weak, queue, generation](Result<WebSocketMessage> result) {
        queue->async([weak, generation, result = std::move(result)]() mutable {
            if (auto session = weak.lock()) session->received(generation, std::move(result));
        });
    });
}

void LiveCapture::received(Generation generation, Result<WebSocketMessage> result) {
    if (terminal_ || generation != socketGeneration_) return;
    if (!result) {
        recoverTransport(result.error(), "receive");
        return;
    }
    auto message = LiveProtocol::decode(*result);
    if (!message) {
        fail(message.error());
        return;
    }
    using Kind = LiveProtocol::Incoming::Kind;
    switch (message->kind) {
    case Kind::ready:
        handleReady(*message);
        break;
    case Kind::captureFailureReceived:
        if (failureReporting_ && finishFailure_) {
            runFinishFailure();
            return;
        }
        break;
    case Kind::completed:
        if (failureReporting_) {
            // The reported microphone failure is the outcome, not a completion.
            runFinishFailure();
        } else if (rotating_) {
            // This `completed` answers the stop message of a renewal, so it ends the old socket
            // and not the session.
            reconnectSocket();
        } else {
            finish();
            deliver(callbacks_.onComplete);
        }
        return;
    case Kind::error:
        handleError(*message);
        return;
    case Kind::other:
        break;
    }
    // The next frame is read only while this socket is still the session's. A session that is
    // reporting a microphone failure keeps reading, so that the service's acknowledgement arrives.
    if (!terminal_ && generation == socketGeneration_) receive();
}

// Takes effect once per connection, since a repeated ready message is ignored. It finishes a
// renewal, starts the microphone or, when a drain has already begun, just lets pump() send the
// stop message.
void LiveCapture::handleReady(const LiveProtocol::Incoming& message) {
    if (ready_) return;
    const double uptime = clock_->uptime();
    connectedAt_ = uptime;
    auto revision = BackendHandoff::revision(message.object);
    if (!revision) {
        fail(revision.error());
        return;
    }
    backendHandoff_.connected(*revision, uptime);
    ready_ = true;
    if (rotating_) {
        completeRotation();
        return;
    }
    // The first socket of the session starts the microphone, unless a drain has already begun.
    if (!drainStarted_ && !failureReporting_) {
        if (auto started = capture(); !started) {
            fail(started.error());
            return;
        }
    }
    pump();
}

// Sorts a service error into a retry or an end. `stream_busy` is retried only within a recovery,
// and the 409 error built for it still has to pass TransportRecovery::retryable(). Anything else
// fails the session with the text of the message.
void LiveCapture::handleError(const LiveProtocol::Incoming& message) {
    if (auto retry = TransportRecovery::providerFailure(message.errorCode, message.retryText())) {
        recoverTransport(*retry, "provider");
        return;
    }
    if (transportRecovery_.active() && message.errorCode == "stream_busy") {
        recoverTransport(Error::make("Lumeno", 409, message.retryText(), {{Error::lumenoCodeKey, "stream_busy"}}),
                         "stream_busy");
        return;
    }
    failMessage(message.failureText());
}

// MARK: Supervision

void LiveCapture::checkDeadline() {
    if (terminal_ || failureReporting_) return;
    const double now = clock_->now();

    // After stop() the microphone is gone, so a rebuild that had not produced audio yet no longer matters.
    if (!stopping_ && reconfiguration_.expired(clock_->uptime())) {
        fail(Error::make(audioDomain, 1,
                         "Microphone configuration changed and audio did not return within 10 seconds. Check the "
                         "selected input; reconnecting."));
        return;
    }
    if (ready_ && now - lastDiagnostic_ >= sampleInterval) recordDiagnostics("periodic");

    if (transportRecovery_.expired(clock_->uptime())) {
        failMessage("Network recovery timed out after 45 seconds. Capture stopped; recent audio is available locally.");
        return;
    }
    if (transportRecovery_.active()) {
        const double uptime = clock_->uptime();
        const auto attemptStarted = transportRecovery_.attemptStarted();
        // `leaseRequest_` is set only while an answer is awaited, so the lease limit does not run
        // between attempts.
        if (attemptStarted && leaseRequest_ && uptime - *attemptStarted >= leaseLimit) {
            recoverTransport(timedOut(), "lease_timeout");
            return;
        }
        if (transportRecovery_.beginAttempt(uptime)) beginNetworkAttempt();
    }

    // After recoverTransport() `socket_` is empty until a lease has been granted, so the connect
    // limit does not run during that wait.
    if (!ready_ && socket_ && now - started_ > connectLimit) {
        recoverTransport(timedOut(), "connect_timeout");
        return;
    }

    if (tapped_ && !rotating_ && microphoneHealth_.confirmed()) {
        const bool silent = microphoneHealth_.digitalSilence();
        // Delivered on a change only, not on every tick; capture() sets `inputSilent_` back to
        // false for a new microphone.
        if (silent != inputSilent_) {
            inputSilent_ = silent;
            auto onInputSilence = callbacks_.onInputSilence;
            deliver([onInputSilence, silent] {
                if (onInputSilence) onInputSilence(silent);
            });
        }
    }

    // `rotationStarted_` keeps its value through repeated attempts, so they share one limit of 45
    // s.
    if (rotationStarted_ && now - *rotationStarted_ > rotationLimit) {
        failMessage("Connection renewal timed out; capture stopped");
        return;
    }
    if (tapped_ && microphoneHealth_.expired(clock_->uptime())) {
        fail(Error::make(audioDomain, 5,
                         microphoneHealth_.confirmed() ? "Microphone stopped producing audio for 30 seconds"
                                                       : "The selected microphone produced no audio within 10 seconds"));
        return;
    }
    if (sending_ && now - sendStarted_ > sendLimit) {
        recoverTransport(timedOut(), "send_timeout");
        return;
    }
    // The drain limit is for a user's stop; a renewal's drain is bounded by the renewal limit above.
    if (drainStarted_ && !rotating_ && now - *drainStarted_ > drainLimit) {
        failMessage("Final words did not finish within 25 seconds");
        return;
    }
    if (pingStarted_ && now - *pingStarted_ > pongLimit) {
        recoverTransport(timedOut(), "ping_timeout");
        return;
    }
    if (ready_) {
        // `started_` is set anew by reconnectSocket(), so this measures the age of the current
        // socket and not of the session.
        if (!drainStarted_ && now - started_ > socketLife) {
            rotate("scheduled");
            return;
        }
        if (!rotating_ && microphoneHealth_.confirmed() && !drainStarted_ && now - lastHeartbeat_ > heartbeatInterval) {
            lastHeartbeat_ = now;
            queueMessage(LiveProtocol::heartbeat());
            pump();
        }
    }
    // At most one ping is outstanding: `pingStarted_` stays set until its completion arrives or
    // the connection is replaced.
    if (socket_ && !pingStarted_ && now - lastPing_ > pingInterval) sendPing(now);
}

void LiveCapture::sendPing(double now) {
    lastPing_ = now;
    pingStarted_ = now;
    const Generation generation = socketGeneration_;
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    const auto queue = queue_;
    socket_->sendPing([weak, queue, generation](std::optional<Error> error) {
        queue->async([weak, generation, error = std::move(error)] {
            auto session = weak.lock();
            if (!session || session->terminal_ || generation != session->socketGeneration_) return;
            session->pingStarted_.reset();
            if (error) session->recoverTransport(*error, "ping");
        });
    });
}

// MARK: Renewal and recovery

void LiveCapture::rotate(const std::string& stage) {
    if (rotating_ || drainStarted_ || terminal_) return;
    const double now = clock_->now();
    rotating_ = true;
    rotationStarted_ = now;
    drainStarted_ = now;
    record("capture_rotation", {{"capture_id", captureID_}, {"stage", stage}});
    deliver(callbacks_.onRotate);
    pump();
}

// Gives up the present socket without a drain and begins or continues a recovery. Packets still in
// `packets_` stay there for the next socket. No connection is opened here: checkDeadline() starts
// the lease request, and a valid answer to it opens the socket.
void LiveCapture::recoverTransport(const Error& error, const std::string& stage) {
    if (terminal_ || failureReporting_) return;
    if (!TransportRecovery::retryable(error)) {
        fail(error);
        return;
    }
    // Only a running microphone is worth bridging.
    if (!tapped_ && !rotating_) {
        // Once stop() has removed the tap, a network loss in the final drain therefore ends the
        // session, whereas a renewal or recovery already under way carries on.
        fail(error);
        return;
    }
    // One episode, counted from the first renewal or interruption, lasts at most 45 s.
    const double uptime = clock_->uptime();
    std::optional<double> deadline;
    if (rotationStarted_) {
        // With 30 s of the renewal gone, 15 s are left and the deadline is uptime + 15. After 50 s
        // the difference would be negative, so it is held at 0 and the deadline is already due.
        const double elapsed = clock_->now() - *rotationStarted_;
        deadline = uptime + std::max(rotationLimit - elapsed, 0.0);
    }
    transportRecovery_.interrupted(uptime, deadline);
    rotating_ = true;
    if (!rotationStarted_) rotationStarted_ = clock_->now();

    // Changed before the socket is closed: the errors with which its pending operations complete
    // would otherwise count as a fresh interruption.
    socketGeneration_ = Uuid::random();
    if (leaseRequest_) {
        leaseRequest_->cancel();
        leaseRequest_.reset();
    }
    closeSocket(goingAway);
    ready_ = false;
    sending_ = false;
    // Clearing the drain also opens the way for the deferred microphone rebuild at the end of this
    // method.
    drainStarted_.reset();
    stopSent_ = false;
    pingStarted_.reset();

    Fields fields = DiagnosticEvidence::failure(error);
    fields["capture_id"] = captureID_;
    fields["stage"] = "network_" + stage;
    record("capture_rotation", std::move(fields));

    const std::string text = stopping_ ? networkFinishingText : networkReconnectingText;
    auto onNetworkStatus = callbacks_.onNetworkStatus;
    deliver([onNetworkStatus, text] {
        if (onNetworkStatus) onNetworkStatus(text);
    });
    runDeferredReconfiguration();
}

// Asks for the capture lease that a new socket needs during a recovery. The answer is posted to
// the queue, so `leaseRequest_` is assigned before leaseAnswered() clears it, even if the client
// answers inside request().
void LiveCapture::beginNetworkAttempt() {
    const Generation generation = socketGeneration_;
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    const auto queue = queue_;
    leaseRequest_ = recoveryAPI_.request(
        "/api/device/lease", "POST", nlohmann::json{{"connection_id", connectionID_}}, leaseLimit,
        [weak, queue, generation](Result<nlohmann::json> answer) {
            queue->async([weak, generation, answer = std::move(answer)]() mutable {
                if (auto session = weak.lock()) session->leaseAnswered(generation, std::move(answer));
            });
        });
}

void LiveCapture::leaseAnswered(Generation generation, Result<nlohmann::json> answer) {
    if (terminal_ || generation != socketGeneration_ || !transportRecovery_.active()) return;
    leaseRequest_.reset();
    if (!answer) {
        recoverTransport(answer.error(), "lease_acquire");
        return;
    }
    const auto& lease = *answer;
    // On a JSON value that is not an object, find() gives end(), so the lookups can come before
    // the is_object() test. The type tests precede each get(), which throws on a wrong type. A
    // lease for another connection, or one whose `expires_at` is not later than now(), is refused.
    const auto connection = lease.find("connection_id");
    const auto expires = lease.find("expires_at");
    const bool valid = lease.is_object() && connection != lease.end() && connection->is_string() &&
                       connection->get<std::string>() == connectionID_ && expires != lease.end() &&
                       expires->is_number() && expires->get<double>() > clock_->now();
    if (!valid) {
        failMessage("Invalid capture lease response during network recovery");
        return;
    }
    reconnectSocket();
}

// Shared by planned renewals, after the old socket has completed, and recoveries, after the lease
// was granted. `rotating_` and `rotationStarted_` are left alone, so that handleReady() goes on to
// completeRotation() and the renewal limit keeps counting.
void LiveCapture::reconnectSocket() {
    // A new generation first: whatever the old socket completes while it closes is already stale.
    socketGeneration_ = Uuid::random();
    closeSocket(normalClosure);
    const double now = clock_->now();
    ready_ = false;
    drainStarted_.reset();
    stopSent_ = false;
    sending_ = false;
    started_ = now;
    lastPing_ = now;
    pingStarted_.reset();
    openSocket();
    runDeferredReconfiguration();
}

// Returns to normal upload on the new socket. The order here is the order of sending: packets left
// in the queue, a heartbeat, the held audio and, for a stopping session, the stop message, since
// the drain is marked after the held audio has been queued.
void LiveCapture::completeRotation() {
    const bool recovered = transportRecovery_.active();
    transportRecovery_.complete();
    rotating_ = false;
    rotationStarted_.reset();
    record("capture_rotation", {{"capture_id", captureID_}, {"stage", "completed"}});

    if (microphoneHealth_.confirmed()) queueMessage(LiveProtocol::heartbeat());
    // Held audio goes out without capture times: they would no longer match the live timeline.
    for (auto& frame : rotationBuffer_.take()) {
        enqueue(std::move(frame), std::nullopt);
        // enqueue() can fail the session when the upload limit is reached; the frames that remain
        // must not be queued after that.
        if (terminal_) return;
    }
    // Delivered after each renewal, which also covers a microphone whose first audio arrived while
    // the renewal was running.
    if (microphoneHealth_.confirmed() && !stopping_) deliver(callbacks_.onReady);
    if (recovered && !stopping_) {
        auto onNetworkStatus = callbacks_.onNetworkStatus;
        deliver([onNetworkStatus] {
            if (onNetworkStatus) onNetworkStatus(networkRestoredText);
        });
    }
    if (stopping_) drainStarted_ = clock_->now();
    pump();
}

// MARK: Microphone changes

void LiveCapture::microphoneChanged(Generation generation, const char* stage) {
    // One change of device can raise both notices. The rebuild started by the first replaces the
    // generation, so the second no longer matches.
    if (generation != hardwareGeneration_) return;
    record("audio_route_changed", {{"capture_id", captureID_}, {"stage", stage}});
    reconfigureMicrophone();
}

void LiveCapture::reconfigureMicrophone() {
    if (terminal_ || failureReporting_ || stopping_) return;
    // A draining socket (after stop(), or during a renewal's drain) is not disturbed by a rebuild. The
    // renewal's drain ends soon, and a microphone that went away must not be left unrebuilt: the
    // rebuild follows the drain.
    if (drainStarted_) {
        // Remembered only for a renewal; a drain that ends the session needs no microphone
        // afterwards.
        if (rotating_) reconfigurationDeferred_ = true;
        return;
    }
    switch (reconfiguration_.changed(clock_->uptime())) {
    case MicrophoneReconfiguration::Action::rebuild: {
        deliver(callbacks_.onReconfigure);
        // Has to come before capture(), which reads the new generation and gives it to the new
        // engine's callbacks.
        stopEngine(true);
        engine_ = audio_->makeEngine();
        if (auto started = capture(); !started) fail(started.error());
        break;
    }
    case MicrophoneReconfiguration::Action::waiting:
        break;
    case MicrophoneReconfiguration::Action::failed:
        fail(Error::make(audioDomain, 1,
                         "Microphone configuration did not stabilize. Check the selected input; reconnecting."));
        break;
    }
}

void LiveCapture::runDeferredReconfiguration() {
    if (!reconfigurationDeferred_ || terminal_) return;
    // Cleared first, because reconfigureMicrophone() may set it again.
    reconfigurationDeferred_ = false;
    reconfigureMicrophone();
}

// MARK: Helpers

void LiveCapture::openSocket() {
    socket_ = sockets_(socketRequest_);
    // Without a socket the connect limit is not tested, but the renewal limit still bounds the
    // wait, as reconnectSocket() runs while `rotationStarted_` is set.
    if (!socket_) return;
    socket_->resume();
    receive();
}

// Callers replace `socketGeneration_` before they come here, and a new caller must do the same,
// since cancelling completes the pending operations with errors.
void LiveCapture::closeSocket(int closeCode) {
    if (!socket_) return;
    socket_->cancel(closeCode);
    socket_.reset();
}

// The closure shares the flag and not the session, so it can outlive the session and still respect
// a cancel(). A callback the controller left empty is skipped.
void LiveCapture::deliver(std::function<void()> callback) {
    if (!callback) return;
    mainQueue_->async([cancelled = cancelled_, callback = std::move(callback)] {
        if (!cancelled->load()) callback();
    });
}

void LiveCapture::record(const std::string& name, Fields fields) const {
    if (diagnostics_) diagnostics_->record(name, fields);
}

// A waiting task holds the session weakly, so it does not keep a dropped session alive and is then
// skipped. The locked pointer keeps the session in being while the task runs.
void LiveCapture::hop(std::function<void(LiveCapture&)> task) {
    std::weak_ptr<LiveCapture> weak = weak_from_this();
    queue_->async([weak, task = std::move(task)] {
        if (auto session = weak.lock()) task(*session);
    });
}

}  // namespace lumeno
