/*
 * Drives the recovery client with a fake service manager, fake connections and simulated time, and
 * checks how a restart request ends. The fixture hands the client a main queue, a registration, a
 * self-check and a connection factory; the client gives its handlers to the connection, and the
 * tests fire them by hand to play the helper. Fired events take effect only when the simulated
 * time runs, so the tests run it before they look at the outcomes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AudioRecovery/AudioServiceRecoveryClient.h"
#include "SimulatedTime.h"

using namespace lumeno;
using lumeno::testing::SimulatedTime;
using Registration = ServiceManager::Registration;

namespace {

// Tests write the registration directly; registering and unregistering succeed here without
// changing it.
struct FakeServiceManager final : ServiceManager {
    Registration registration = Registration::enabled;
    Registration status() override { return registration; }
    Status registerService() override { return Ok{}; }
    Status unregisterService() override { return Ok{}; }
};

// Keeps the handlers after invalidation, so a test can still fire an event that arrives late.
struct FakeConnection final : AudioRecoveryConnection {
    Handlers handlers;
    int starts = 0;
    bool invalidated = false;
    void start(Handlers given) override {
        ++starts;
        handlers = std::move(given);
    }
    // Like the real one, invalidation does not recall events already on their way.
    void invalidate() override { invalidated = true; }
};

// The defaulted equality lets a test compare whole vectors, which checks number, order and text of
// the outcomes at once.
struct Outcome {
    bool ok;
    std::string message;
    bool operator==(const Outcome&) const = default;
};

class AudioServiceRecoveryClientTest : public ::testing::Test {
protected:
    std::shared_ptr<AudioServiceRecoveryClient> makeClient() {
        return AudioServiceRecoveryClient::create(
            main, service, [this]() -> Status {
                // Read when the client asks, not when it is built, so a test can set the flag at
                // any time before the request.
                if (selfTrusted) return Ok{};
                return Error::make("LumenoAudioRecovery", 1, "not installed");
            },
            [this] {
                // Connections are kept, so the size tells how many requests got as far as
                // connecting and the last element belongs to the latest one.
                connections.push_back(std::make_shared<FakeConnection>());
                return connections.back();
            });
    }

    // The vector is captured by reference and must outlive every event that could still complete
    // the request.
    AudioServiceRecoveryClient::Completion collect(std::vector<Outcome>& into) {
        return [this, &into](bool ok, const std::string& message) {
            EXPECT_TRUE(main->isCurrent()) << "completions run on the main queue";
            into.push_back({ok, message});
        };
    }

    // Must stay above the queue, whose initializer uses it.
    std::shared_ptr<SimulatedTime> time = SimulatedTime::create();
    SerialQueueRef main = time->makeQueue("lumeno.main");
    std::shared_ptr<FakeServiceManager> service = std::make_shared<FakeServiceManager>();
    bool selfTrusted = true;
    std::vector<std::shared_ptr<FakeConnection>> connections;
};

}  // namespace

TEST_F(AudioServiceRecoveryClientTest, EveryOutcomeFinishesTheRequestOnceOnTheMainQueue) {
    const std::pair<std::function<void(AudioRecoveryConnection::Handlers&)>, Outcome> cases[] = {
        {[](auto& h) { h.reply(true, "Audio-service restart requested; waiting for microphone callbacks."); },
         {true, "Audio-service restart requested; waiting for microphone callbacks."}},
        {[](auto& h) { h.reply(false, "Audio recovery is limited to one attempt every 30 minutes."); },
         {false, "Audio recovery is limited to one attempt every 30 minutes."}},
        {[](auto& h) { h.failed(Error::make("NSPOSIXErrorDomain", 2, "Cannot connect to /run/x/socket")); },
         {false, "Audio recovery request failed: Cannot connect to /run/x/socket"}},
        {[](auto& h) { h.invalidReply(); }, {false, "Audio recovery returned an invalid service interface."}},
        {[](auto& h) { h.interrupted(); }, {false, "Audio recovery helper disconnected."}},
        {[](auto& h) { h.invalidated(); }, {false, "Audio recovery helper became unavailable."}},
    };
    for (const auto& [event, expected] : cases) {
        SCOPED_TRACE(expected.message);
        auto client = makeClient();
        std::vector<Outcome> outcomes;
        client->restart(collect(outcomes));
        auto connection = connections.back();
        ASSERT_EQ(connection->starts, 1);
        EXPECT_TRUE(client->isRunning());

        auto handlers = connection->handlers;
        event(handlers);
        EXPECT_TRUE(outcomes.empty()) << "events hop to the main queue first";
        // Both events are queued before the main queue runs, so the first one decides the outcome.
        handlers.interrupted();  // a second event of the same request counts for nothing
        time->runUntilIdle();
        EXPECT_EQ(outcomes, std::vector<Outcome>{expected});
        EXPECT_TRUE(connection->invalidated);
        EXPECT_FALSE(client->isRunning());

        // Thirty seconds go well past the ten-second limit, so a timer still running would add a
        // second outcome.
        time->advance(30);  // the time-out was cancelled with the request
        EXPECT_EQ(outcomes.size(), 1u);
    }
}

TEST_F(AudioServiceRecoveryClientTest, GivesUpAfterTenSecondsAndIgnoresALateReply) {
    auto client = makeClient();
    std::vector<Outcome> outcomes;
    client->restart(collect(outcomes));
    auto first = connections.back();
    time->advance(9.999);
    EXPECT_TRUE(outcomes.empty());
    // 9.999 + 0.001 reaches the limit exactly.
    time->advance(0.001);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes.front(),
              (Outcome{false, "Audio recovery timed out after 10 seconds; microphone retries will continue."}));
    EXPECT_TRUE(first->invalidated);

    first->handlers.reply(true, "Audio-service restart requested; waiting for microphone callbacks.");
    time->runUntilIdle();
    EXPECT_EQ(outcomes.size(), 1u);

    // Nor does a late event of that request finish the next one.
    std::vector<Outcome> next;
    client->restart(collect(next));
    // The same client now has a new request running, so the event must be matched to its own
    // request; checking only that something is running would end the wrong one.
    first->handlers.invalidated();
    time->runUntilIdle();
    EXPECT_TRUE(next.empty());
    EXPECT_TRUE(client->isRunning());
    connections.back()->handlers.reply(false, "Audio recovery is limited to one attempt every 30 minutes.");
    time->runUntilIdle();
    EXPECT_EQ(next, (std::vector<Outcome>{{false, "Audio recovery is limited to one attempt every 30 minutes."}}));
}

TEST_F(AudioServiceRecoveryClientTest, ASecondRequestWhileOneRunsIsAnsweredAtOnce) {
    auto client = makeClient();
    std::vector<Outcome> first;
    std::vector<Outcome> second;
    client->restart(collect(first));
    time->advance(3);
    // Called on the main queue, so the check in collect holds even if the refusal is delivered
    // inside restart itself.
    main->async([&] { client->restart(collect(second)); });
    time->runUntilIdle();
    EXPECT_EQ(second, (std::vector<Outcome>{{false, "Audio recovery is already running."}}));
    EXPECT_EQ(connections.size(), 1u);
    EXPECT_FALSE(connections.front()->invalidated);
    EXPECT_TRUE(first.empty());

    // The first request keeps its own time-out and reply.
    connections.front()->handlers.reply(true, "done");
    time->runUntilIdle();
    EXPECT_EQ(first, (std::vector<Outcome>{{true, "done"}}));
}

// The first three rows fail on the registration alone and the last on the self-check alone. Both
// give the same message; the self-check's own text, "not installed", does not reach the caller.
TEST_F(AudioServiceRecoveryClientTest, NeedsAnEnabledHelperAndTheInstalledApplication) {
    const std::pair<Registration, bool> cases[] = {
        {Registration::notRegistered, true},
        {Registration::requiresApproval, true},
        {Registration::notFound, true},
        {Registration::enabled, false},
    };
    for (const auto& [registration, trusted] : cases) {
        service->registration = registration;
        selfTrusted = trusted;
        auto client = makeClient();
        std::vector<Outcome> outcomes;
        main->async([&] { client->restart(collect(outcomes)); });
        time->runUntilIdle();
        EXPECT_EQ(outcomes,
                  (std::vector<Outcome>{
                      {false, "Automatic audio recovery needs administrator approval in the system's approval prompt."}}));
        EXPECT_FALSE(client->isRunning());
    }
    // Covers all four rows: a refused request does not even create a connection.
    EXPECT_TRUE(connections.empty());
}

TEST_F(AudioServiceRecoveryClientTest, EventsAfterTheClientIsGoneDoNothing) {
    auto client = makeClient();
    std::vector<Outcome> outcomes;
    client->restart(collect(outcomes));
    auto handlers = connections.back()->handlers;
    // The fixture still owns the connection and the test holds copies of the handlers, so both
    // outlive the client.
    client.reset();
    handlers.reply(true, "late");
    // Twenty seconds also pass the time-out. A request whose client is gone is dropped without
    // calling its completion, not reported as failed.
    time->advance(20);
    EXPECT_TRUE(outcomes.empty());
}
