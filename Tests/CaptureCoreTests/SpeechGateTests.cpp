/*
 * Feeds synthetic 16-bit audio to a SpeechGate and checks what it releases, when it opens and
 * pauses, and what it reports. While closed, the gate holds back up to one second of audio, which
 * is released as a single event once enough consecutive speech arrives. While open, it passes
 * chunks through until ten seconds of quiet close it again. The helpers build audio whose level
 * falls just on one side of a threshold, so the amplitudes and chunk lengths decide which path a
 * test takes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "SpeechGate.h"

using namespace lumeno;

namespace {

// Writes the low byte first. The value must fit in 16 signed bits, and going through the unsigned
// type makes the shift yield the plain high byte for negative samples too.
void putSample(std::string& out, int value) {
    const auto word = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
    out.push_back(static_cast<char>(word & 0xFF));
    out.push_back(static_cast<char>(word >> 8));
}

// Constant samples: the level is 20·log10(|amplitude| / 32768).
std::string tone(int amplitude, int milliseconds) {
    std::string out;
    // At 24 samples per millisecond and 2 bytes per sample, one millisecond is 48 bytes, so 80 ms
    // is 3840 bytes. The byte counts below rest on this.
    for (int i = 0; i < milliseconds * 24; ++i) putSample(out, amplitude);
    return out;
}

// Amplitudes around the thresholds.
constexpr int loud = 10000;      // -10.3 dBFS
constexpr int justLoud = 104;    // -49.97: above the speech threshold
constexpr int justSoft = 103;    // -50.05: not speech
constexpr int band = 82;         // -52.0: between the thresholds
constexpr int bandTop = 59;      // -54.9: still not quiet while open
constexpr int quiet = 58;        // -55.04: quiet while open

// Quiet audio whose bytes tell where they came from, so that pre-roll contents can be checked.
std::string murmur(std::size_t bytes) {
    // The values cycle from -20 to 20, about -69 dBFS over a full cycle, well below the
    // thresholds. An odd byte count would be rounded up to a whole sample.
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) putSample(out, static_cast<int>(i % 41) - 20);
    return out;
}

// Cuts the audio into chunks, the last of which may be shorter, and joins the events in order. The
// chunk size must not be zero, or the loop would not advance, and it should be even so that no
// sample is split.
std::vector<GateEvent> feed(SpeechGate& gate, const std::string& audio, std::size_t chunk) {
    std::vector<GateEvent> all;
    for (std::size_t at = 0; at < audio.size(); at += chunk) {
        for (auto& e : gate.consume(audio.substr(at, chunk), 1000.0)) all.push_back(std::move(e));
    }
    return all;
}

// Opens the gate with one chunk that meets the 80 ms onset by itself. Tests that start here
// already have 3840 bytes counted as output.
SpeechGate openGate() {
    SpeechGate gate;
    auto events = gate.consume(tone(loud, 80), 1000.0);
    EXPECT_TRUE(gate.active());
    EXPECT_EQ(events.size(), 1u);
    return gate;
}

}  // namespace

TEST(SpeechGate, LevelIsRmsInDecibelsWithAFloor) {
    struct Case {
        std::string pcm;
        double dbfs;
    };
    // The mean square is (9,000,000 + 16,000,000) / 2 = 12,500,000, about -19.3 dBFS. Repeating
    // the pair leaves the mean unchanged, so the long version must give the same level.
    std::string mixed;
    putSample(mixed, 3000);
    putSample(mixed, -4000);
    // Blocks and a tail of alternating samples, and a stray last byte that is no sample.
    std::string longMixed;
    for (int i = 0; i < 101; ++i) longMixed += mixed;
    longMixed.push_back('\x7f');
    const Case cases[] = {
        {tone(0, 10), -160},
        {tone(-32768, 10), 0},
        {tone(16384, 10), 20 * std::log10(0.5)},
        {tone(1, 10), 20 * std::log10(1.0 / 32768)},
        {mixed, 10 * std::log10((3000.0 * 3000 + 4000.0 * 4000) / 2 / 32768 / 32768)},
        {longMixed, 10 * std::log10((3000.0 * 3000 + 4000.0 * 4000) / 2 / 32768 / 32768)},
        {std::string(), -160},
    };
    for (const auto& c : cases) EXPECT_NEAR(SpeechGate::level(c.pcm), c.dbfs, 1e-9) << c.pcm.size();
    // These four checks tie the amplitude constants to the thresholds. If one fails, the gate
    // tests below no longer exercise the side of the limit they are meant to.
    EXPECT_LT(SpeechGate::level(tone(quiet, 1)), -55);
    EXPECT_GT(SpeechGate::level(tone(bandTop, 1)), -55);
    EXPECT_LE(SpeechGate::level(tone(justSoft, 1)), -50);
    EXPECT_GT(SpeechGate::level(tone(justLoud, 1)), -50);
}

TEST(SpeechGate, EmptyOrOddChunksChangeNothing) {
    for (bool open : {false, true}) {
        SpeechGate gate;
        gate.consume(murmur(4800), 10.0);
        gate.consume(tone(loud, 40), 11.0);
        if (open) gate.consume(tone(loud, 40), 11.1);
        ASSERT_EQ(gate.active(), open);
        // The copy keeps the state from before the bad chunks. Reading diagnostics resets the
        // peaks, so each of the two gates is read just once, and the peaks are compared as well.
        SpeechGate before = gate;

        // The missing time matters: on an accepted chunk it would clear the speech run. The last
        // chunk is loud but has 481 bytes, so it must be refused whole rather than trimmed to its
        // 240 samples.
        for (std::string bad : {std::string(), std::string(3, '\x7f'), tone(loud, 10) + "x"}) {
            EXPECT_TRUE(gate.consume(bad, std::nullopt).empty());
        }
        EXPECT_EQ(gate.active(), before.active());
        EXPECT_EQ(gate.speechStartedAt(), before.speechStartedAt());
        EXPECT_EQ(gate.diagnostics(), before.diagnostics());
        // The loud-chunk history survived too: 40 ms more onset opens a closed gate, and a loud chunk
        // within 1.25 s of the last one continues the run.
        gate.consume(tone(loud, 40), 12.0);
        EXPECT_TRUE(gate.active());
        EXPECT_EQ(gate.speechStartedAt(), 11.0);
    }
}

TEST(SpeechGate, PreRollReleasesExactlyTheLastSecondEndingWithTheLoudChunk) {
    const std::string silence = murmur(144000);  // 3 s
    const std::string voice = tone(loud, 100);   // 4800 bytes
    // The loud chunk counts towards the one second, so the release is the last 43,200 bytes of
    // silence followed by the 4800 bytes of voice.
    const std::string expected = (silence + voice).substr(silence.size() + voice.size() - 48000);

    // Chunk sizes that line up with the ring, wrap it at odd places, and overfill it at once.
    for (std::size_t chunk : {4800u, 4080u, 1000u, 144000u}) {
        SCOPED_TRACE(chunk);
        SpeechGate gate;
        EXPECT_TRUE(feed(gate, silence, chunk).empty());
        EXPECT_FALSE(gate.active());
        EXPECT_EQ(gate.diagnostics().at("gate_buffer_ms"), "1000");

        // At 100 ms this chunk passes the onset alone, so the opening comes in this one call.
        auto events = gate.consume(voice, 1000.0);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, GateEvent::Kind::audio);
        ASSERT_EQ(events[0].data.size(), 48000u);
        // Compared inside EXPECT_TRUE, so a mismatch does not print 48,000 bytes of binary audio.
        EXPECT_TRUE(events[0].data == expected);
        EXPECT_TRUE(gate.active());

        auto report = gate.diagnostics();
        EXPECT_EQ(report.at("gate_discarded_ms"), "2100");  // 100 800 bytes
        EXPECT_EQ(report.at("gate_preroll_ms"), "1000");
        EXPECT_EQ(report.at("gate_output_ms"), "1000");
        EXPECT_EQ(report.at("gate_input_ms"), "3100");
        EXPECT_EQ(report.at("gate_buffer_ms"), "0");
        EXPECT_EQ(report.at("gate_open_count"), "1");
    }
}

TEST(SpeechGate, OnsetNeedsEightyMillisecondsOfConsecutiveSpeech) {
    struct Step {
        int amplitude;
        int milliseconds;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> activeAfter;
        std::size_t releasedBytes;  // size of the event at the opening, 0 when it never opens
    };
    // Only an unbroken run above -50 counts. In the reset case the run goes from 40 ms to 0 and
    // back to 40 ms, which is short of 80. In the last case 40 + 60 ms opens the gate, and the 20
    // ms of silence before it is released too: 120 ms, or 5760 bytes.
    const Case cases[] = {
        {"two 40 ms chunks", {{loud, 40}, {loud, 40}}, {false, true}, 3840},
        {"one 80 ms chunk", {{loud, 80}}, {true}, 3840},
        {"just above -50", {{justLoud, 40}, {justLoud, 40}}, {false, true}, 3840},
        {"at most -50 never opens", {{justSoft, 500}, {justSoft, 500}}, {false, false}, 0},
        {"soft chunk resets onset", {{loud, 40}, {band, 40}, {loud, 40}}, {false, false, false}, 0},
        {"hysteresis band never opens", {{bandTop, 200}, {band, 200}}, {false, false}, 0},
        {"pre-roll joins the opening", {{0, 20}, {loud, 40}, {loud, 60}}, {false, false, true}, 5760},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechGate gate;
        std::size_t released = 0;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            auto events = gate.consume(tone(c.steps[i].amplitude, c.steps[i].milliseconds), 1000.0 + i);
            EXPECT_EQ(gate.active(), c.activeAfter[i]) << "step " << i;
            EXPECT_LE(events.size(), 1u);
            // Keeps the size of the latest event. The cases that open do so on their final step,
            // so this is the size of the opening release.
            if (!events.empty()) released = events[0].data.size();
        }
        EXPECT_EQ(released, c.releasedBytes);
    }
}

TEST(SpeechGate, OpenGatePassesEveryChunkAndPausesAfterTenSecondsOfQuiet) {
    // 100 ms chunks sum to 10 s only when counted exactly; 85 ms chunks overshoot.
    for (int milliseconds : {100, 40, 85}) {
        SCOPED_TRACE(milliseconds);
        SpeechGate gate = openGate();
        const std::string chunk = tone(quiet, milliseconds);
        // Ten seconds is 480,000 bytes, divided by the chunk size and rounded up. Chunks of 100 ms
        // need exactly 100, while chunks of 85 ms hold 4080 bytes and need 118, which is 10.03 s.
        const auto needed = static_cast<int>((480000 + chunk.size() - 1) / chunk.size());

        for (int i = 1; i < needed; ++i) {
            // No capture time is given, so the quiet period has to come from the amount of audio
            // and not from timestamps.
            auto events = gate.consume(chunk, std::nullopt);
            ASSERT_EQ(events.size(), 1u) << i;
            EXPECT_EQ(events[0], GateEvent::audio(chunk));
        }
        EXPECT_TRUE(gate.active());

        std::string last = chunk;
        last[0] = 1;  // still quiet, but recognisable
        // The chunk that completes the quiet period is still passed on, and the pause follows it.
        // The reverse order would put audio after the pause.
        auto events = gate.consume(last, std::nullopt);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0], GateEvent::audio(last));
        EXPECT_EQ(events[1], GateEvent::pause());
        EXPECT_FALSE(gate.active());

        auto report = gate.diagnostics();
        EXPECT_EQ(report.at("gate_pause_count"), "1");
        EXPECT_EQ(report.at("gate_buffer_ms"), "0");
        EXPECT_EQ(report.at("gate_output_ms"), std::to_string((3840 + needed * chunk.size()) / 48));

        // Closed again with the onset reset: 40 ms of speech is not enough.
        EXPECT_TRUE(gate.consume(tone(loud, 40), std::nullopt).empty());
        EXPECT_FALSE(gate.active());
    }
}

TEST(SpeechGate, ChunksAboveTheQuietThresholdRestartTheQuietPeriod) {
    for (int amplitude : {band, bandTop, loud}) {
        SCOPED_TRACE(amplitude);
        SpeechGate gate = openGate();
        const std::string chunk = tone(quiet, 100);
        // These chunks make 9.9 s of quiet. Without a restart, the first quiet chunk after the
        // interruption would reach 10 s and pause. With it, another 99 pass and only the hundredth
        // brings the second event.
        for (int i = 0; i < 99; ++i) gate.consume(chunk, std::nullopt);
        auto events = gate.consume(tone(amplitude, 10), std::nullopt);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].kind, GateEvent::Kind::audio);
        for (int i = 0; i < 99; ++i) EXPECT_EQ(gate.consume(chunk, std::nullopt).size(), 1u);
        EXPECT_TRUE(gate.active());
        EXPECT_EQ(gate.consume(chunk, std::nullopt).size(), 2u);
        EXPECT_FALSE(gate.active());
    }
}

TEST(SpeechGate, SpeechRunTimestamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Step {
        bool isLoud;
        std::optional<double> capturedAt;
        std::optional<double> startedAfter;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The gap is measured from the last loud chunk, not from the start of the run, so 102.5 still
    // belongs to the run from 100 because of the chunk at 101.25. In the quiet case the gap is 2.2
    // s; had the quiet chunk at 101 counted, it would be 1.2 s and the run would go on. Clearing
    // also forgets the last loud time, so 100.5 starts a new run.
    const std::vector<Case> cases = {
        {"gap over 1.25 s starts a run", {{true, 100.0, 100.0}, {true, 101.0, 100.0}, {true, 102.3, 102.3}}},
        {"gap of exactly 1.25 s continues", {{true, 100.0, 100.0}, {true, 101.25, 100.0}, {true, 102.5, 100.0}}},
        {"quiet chunks neither start nor extend",
         {{false, 99.0, std::nullopt}, {true, 100.0, 100.0}, {false, 101.0, 100.0}, {true, 102.2, 102.2}}},
        {"absent time clears", {{true, 100.0, 100.0}, {false, std::nullopt, std::nullopt}, {true, 100.5, 100.5}}},
        {"NaN clears", {{true, 100.0, 100.0}, {true, nan, std::nullopt}, {true, 100.5, 100.5}}},
        {"infinity clears", {{true, 100.0, 100.0}, {true, inf, std::nullopt}, {true, 100.5, 100.5}}},
        {"negative infinity clears", {{true, 100.0, 100.0}, {false, -inf, std::nullopt}}},
        {"zero clears", {{true, 100.0, 100.0}, {true, 0.0, std::nullopt}}},
        {"negative clears", {{true, 100.0, 100.0}, {true, -3.0, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpeechGate gate;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            // At 20 ms a chunk, no case gathers the 80 ms onset, so these runs are tracked while
            // the gate is still closed.
            gate.consume(tone(c.steps[i].isLoud ? loud : quiet, 20), c.steps[i].capturedAt);
            EXPECT_EQ(gate.speechStartedAt(), c.steps[i].startedAfter) << "step " << i;
        }
    }
}

TEST(SpeechGate, DiagnosticsReportTenKeysAndResetThePeaks) {
    SpeechGate gate;
    auto first = gate.diagnostics();
    const std::map<std::string, std::string> fresh = {
        {"gate_input_ms", "0"},        {"gate_output_ms", "0"},          {"gate_discarded_ms", "0"},
        {"gate_buffer_ms", "0"},       {"gate_open_count", "0"},         {"gate_pause_count", "0"},
        {"gate_peak_dbfs", "-160.0"},  {"gate_idle_peak_dbfs", "-160.0"}, {"gate_preroll_ms", "0"},
        {"gate_active", "false"},
    };
    EXPECT_EQ(first, fresh);

    gate.consume(tone(quiet, 30), 1.0);         // -55.0
    gate.consume(tone(-32768, 80), 2.0);        // 0 dBFS, opens the gate while it is still closed
    auto opening = gate.diagnostics();
    EXPECT_EQ(opening.at("gate_peak_dbfs"), "0.0");
    // The opening chunk counts towards the idle peak because the gate was closed when it arrived.
    EXPECT_EQ(opening.at("gate_idle_peak_dbfs"), "0.0");
    EXPECT_EQ(opening.at("gate_active"), "true");
    EXPECT_EQ(opening.at("gate_input_ms"), "110");
    EXPECT_EQ(opening.at("gate_preroll_ms"), "110");

    gate.consume(tone(16384, 10), 3.0);         // -6.02 while open
    auto open = gate.diagnostics();
    EXPECT_EQ(open.at("gate_peak_dbfs"), "-6.0");
    EXPECT_EQ(open.at("gate_idle_peak_dbfs"), "-160.0");

    // With no audio between the two reads, only the peaks may differ: they fall back to the floor,
    // while totals, counts and state stay.
    auto again = gate.diagnostics();
    EXPECT_EQ(again.size(), 10u);
    EXPECT_EQ(again.at("gate_peak_dbfs"), "-160.0");
    EXPECT_EQ(again.at("gate_idle_peak_dbfs"), "-160.0");
    for (const auto& [key, value] : open) {
        if (key != "gate_peak_dbfs" && key != "gate_idle_peak_dbfs") {
            EXPECT_EQ(again.at(key), value) << key;
        }
    }
    // The 110 ms released at the opening plus the 10 ms passed while open.
    EXPECT_EQ(again.at("gate_output_ms"), "120");
}
