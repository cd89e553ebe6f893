/*
 * Covers reading the backend revision out of a capture response and deciding when a changed
 * revision calls for a handoff. A call to connected stores the revision and the time of the
 * connection and clears any pending handoff. After that, observe compares a reported revision and
 * its request time with this state, and it answers true once before the next connection. The tests
 * follow that cycle step by step, so the order of their calls is part of what they check.
 */
#include <gtest/gtest.h>

#include <string>

#include "BackendHandoff.h"

using namespace lumeno;
using nlohmann::json;

namespace {

const std::string revisionA = "0123456789abcdef0123456789abcdef01234567";
const std::string revisionB = "fedcba9876543210fedcba9876543210fedcba98";
const std::string revisionC = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

}  // namespace

// An absent key and a null both succeed without a revision. A value that is present must be a
// string of exactly 40 lowercase hex digits, and every other row is an error rather than a missing
// revision, including the empty string and the one with a trailing newline.
TEST(BackendHandoff, ReadsTheRevisionOfACaptureResponse) {
    struct Case {
        const char* name;
        json response;
        std::optional<std::string> revision;  // when it succeeds
        bool fails;
    };
    const Case cases[] = {
        {"missing", json{{"lease_expires_at", 5}}, std::nullopt, false},
        {"null", json{{"backend_revision", nullptr}}, std::nullopt, false},
        {"forty lowercase hex", json{{"backend_revision", revisionA}}, revisionA, false},
        {"upper case", json{{"backend_revision", "0123456789ABCDEF0123456789ABCDEF01234567"}}, {}, true},
        {"39 characters", json{{"backend_revision", revisionA.substr(1)}}, {}, true},
        {"41 characters", json{{"backend_revision", revisionA + "8"}}, {}, true},
        {"trailing newline", json{{"backend_revision", revisionA + "\n"}}, {}, true},
        {"not hex", json{{"backend_revision", "g123456789abcdef0123456789abcdef01234567"}}, {}, true},
        {"empty", json{{"backend_revision", ""}}, {}, true},
        {"number", json{{"backend_revision", 12345}}, {}, true},
        {"boolean", json{{"backend_revision", true}}, {}, true},
        {"object", json{{"backend_revision", json{{"sha", revisionA}}}}, {}, true},
        {"array", json{{"backend_revision", json::array({revisionA})}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = BackendHandoff::revision(c.response);
        // This assertion is fatal because the lines below read either the error or the value, and
        // each exists only for the matching outcome.
        ASSERT_EQ(result.ok(), !c.fails);
        if (c.fails) {
            EXPECT_EQ(result.error().domain(), "Lumeno");
            EXPECT_EQ(result.error().code(), 3);
            EXPECT_EQ(result.error().localizedDescription(), "Invalid backend revision in capture response.");
        } else {
            // The result holds an optional, so this also tells a success without a revision from
            // one that carries a revision.
            EXPECT_EQ(*result, c.revision);
        }
    }
}

TEST(BackendHandoff, HandsOffOncePerConnection) {
    BackendHandoff handoff;
    EXPECT_FALSE(handoff.observe(revisionA, 0));  // no connection yet

    // From here the current revision is A and the connection time is 100. Reports that carry no
    // revision, the same revision or an earlier request time leave the pending revision empty.
    handoff.connected(revisionA, 100);
    EXPECT_EQ(handoff.currentRevision(), revisionA);
    EXPECT_FALSE(handoff.observe(std::nullopt, 150));
    EXPECT_FALSE(handoff.observe(revisionA, 150));
    EXPECT_FALSE(handoff.observe(revisionB, 99.9));  // request from before the connection was ready
    EXPECT_EQ(handoff.pendingRevision(), std::nullopt);
    // The time limit is inclusive: a request made at exactly 100 counts as belonging to this
    // connection.
    EXPECT_TRUE(handoff.observe(revisionB, 100));
    EXPECT_EQ(handoff.pendingRevision(), revisionB);
    EXPECT_FALSE(handoff.observe(revisionC, 200));  // a handoff is under way
    EXPECT_FALSE(handoff.observe(revisionB, 200));
    EXPECT_EQ(handoff.pendingRevision(), revisionB);
    EXPECT_EQ(handoff.currentRevision(), revisionA);

    // The new connection completes the handoff: B becomes current, nothing is pending, and the
    // limit moves to 300. That is why C is refused at 250 and accepted at 300.
    handoff.connected(revisionB, 300);
    EXPECT_EQ(handoff.currentRevision(), revisionB);
    EXPECT_EQ(handoff.pendingRevision(), std::nullopt);
    EXPECT_FALSE(handoff.observe(revisionC, 250));
    EXPECT_TRUE(handoff.observe(revisionC, 300));
}

TEST(BackendHandoff, ConnectionWithoutRevisionNeverHandsOff) {
    BackendHandoff handoff;
    handoff.connected(revisionA, 10);
    ASSERT_TRUE(handoff.observe(revisionB, 20));
    // B is pending at this point, so the checks below show that a connection without a revision
    // clears both the old current revision and the pending one.
    handoff.connected(std::nullopt, 30);
    EXPECT_EQ(handoff.currentRevision(), std::nullopt);
    EXPECT_EQ(handoff.pendingRevision(), std::nullopt);
    // The time 1000 is well past the connection at 30, so it is the missing current revision that
    // prevents the handoff and not the time limit.
    for (const auto& revision : {revisionA, revisionB, revisionC}) EXPECT_FALSE(handoff.observe(revision, 1000));
}
