/*
 * Pins down how errors and loose facts become diagnostic evidence: which keys survive, what is
 * redacted, how long a value may be and how an error reads as text. sanitized() drops keys that
 * are not listed, cuts a value to a window, redacts it and then cuts it to the key's limit.
 * audioError() adds facts to an error, summary() and details() turn an error into text, and
 * failure() gathers that text and selected facts into sanitized fields. Expected strings are
 * compared whole, so a change of wording, order or limit shows up here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiagnosticEvidence.h"
#include "Text.h"

using namespace lumeno;
namespace Evidence = lumeno::DiagnosticEvidence;

namespace {

std::string repeat(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// Redacts `text` through a key whose limit is far above the test texts.
std::string redact(const std::string& text) {
    // at() throws if the key was dropped, so a change to the list of keys fails the test instead
    // of comparing with an empty text.
    return Evidence::sanitized({{"exception_message", text}}).at("exception_message");
}

// Splits at each line feed and keeps empty pieces: "a\n" gives "a" and "", so a stray line feed at
// the end of a details text shows as one element too many.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('\n', start);
        // When no line feed is left, end is npos and end - start is still more than what remains,
        // so substr takes the rest of the text.
        result.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return result;
        start = end + 1;
    }
}

}  // namespace

TEST(DiagnosticEvidence, KeepsOnlyAllowListedKeys) {
    // The match is exact: "Stage" goes although "stage" is a listed key, and "reason" goes
    // although "exception_reason" is one. "token" is dropped for its name, before its value
    // matters.
    Fields out = Evidence::sanitized({{"reason", "x"},
                                      {"capture_id", "C1"},
                                      {"Stage", "case matters"},
                                      {"token", "abc"},
                                      {"gate_peak_dbfs", "-12.5"},
                                      {"exception_detail_status", "ok"}});
    EXPECT_EQ(out, (Fields{{"capture_id", "C1"}, {"gate_peak_dbfs", "-12.5"}, {"exception_detail_status", "ok"}}));
    EXPECT_TRUE(Evidence::sanitized({}).empty());
}

TEST(DiagnosticEvidence, RedactsEachPattern) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // 1: service tokens, any letter case, up to white space, a quote or an angle bracket
        {"id lu_capture_AbC-12.x/y next", "id [redacted] next"},
        {"LU_ACCESS_q1\"rest", "[redacted]\"rest"},
        {"<lu_Refresh_zz>", "<[redacted]>"},
        {"lu_other_abc", "lu_other_abc"},
        // 2: bearer credential
        {"Authorization: Bearer eyJhbGciOi.J9x", "Authorization: [redacted]"},
        {"BEARER\t\tabc def", "[redacted] def"},
        {"a bearer", "a bearer"},
        // A doubled scheme word does not shield the token behind it.
        {"Authorization: Bearer Bearer eyJhbGciOi.J9x", "Authorization: [redacted]"},
        {"bearer\tBEARER  bearer tok", "[redacted]"},
        // 3: web addresses
        {"see https://example.com/a?b=c for more", "see [redacted] for more"},
        {"HTTP://host:80/'quoted'", "[redacted]'quoted'"},
        {"httpx://host", "httpx://host"},
        // 4: home-folder paths
        {"open /Users/jane/Library/x.txt now", "open [redacted] now"},
        {"path='/home/jane/a b'", "path='[redacted] b'"},
        {"/USERS/x and /opt/app", "[redacted] and /opt/app"},
        {"/homework/x", "/homework/x"},
        // 5: e-mail addresses, the longest local part and a top-level domain of two or more letters
        {"mail jane.doe+x%y@mail.example.co.uk today", "mail [redacted] today"},
        {"JANE@EXAMPLE.ORG,", "[redacted],"},
        {"user@host and a@b.c", "user@host and a@b.c"},
        // 6: name, colon or equals sign, value
        {"token=abc123, next", "[redacted], next"},
        {"PASSWORD = hunter2;rest", "[redacted];rest"},
        {"api-key:k1 apikey=k2 api_key = k3", "[redacted] [redacted] [redacted]"},
        {"token=abc'def", "[redacted]'def"},
        {"password", "password"},
        // Several in one text.
        {"Bearer x1 then https://h/p then jane@x.org then secret=s",
         "[redacted] then [redacted] then [redacted] then [redacted]"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.input;
}

// Each text matches two patterns at once, so the result depends on which runs first. In the
// second, once the web address is gone, "a@b." has no top-level domain left and the e-mail pattern
// finds nothing.
TEST(DiagnosticEvidence, RedactionAppliesThePatternsInOrder) {
    // The web address goes first, so the e-mail address inside it goes with it.
    EXPECT_EQ(redact("https://host/invite?to=jane@example.com done"), "[redacted] done");
    // Had the e-mail pattern run first, it would have taken "a@b.https" and left "://c.com".
    EXPECT_EQ(redact("a@b.https://c.com"), "a@b.[redacted]");
}

TEST(DiagnosticEvidence, RedactionTreatsUnicodeSpaceAndLetterCaseAsTheOriginalPatternsDo) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        // Any Unicode white space ends a value or separates a name from it; other invisible characters do not.
        {"https://x.com\u00A0next", "[redacted]\u00A0next"},
        {"lu_access_a\vb", "[redacted]\vb"},
        {"lu_access_a\u0085b", "[redacted]\u0085b"},
        {"Bearer\u2003abc", "[redacted]"},
        {"token\u3000=\u3000v", "[redacted]"},
        {"https://x.com\u200Bnext", "[redacted]"},
        // Case-insensitive as Unicode folds case: sharp s for "ss", long s, the Kelvin sign.
        {"pa\u00DFword=x", "[redacted]"},
        {"PA\u1E9EWORD: x", "[redacted]"},
        {"lu_acce\u00DF_x", "[redacted]"},
        {"\u017Fecret=x", "[redacted]"},
        {"api_\u212Aey=x", "[redacted]"},
        {"x@y.\u017F\u212A", "[redacted]"},
        {"ap\u0131_key=x", "ap\u0131_key=x"},
        // A stray byte does not end the match early.
        {"lu_access_ab\xFFzz rest", "[redacted] rest"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.input), c.expected) << c.input;
}

TEST(DiagnosticEvidence, LimitsCountUserPerceivedCharacters) {
    EXPECT_EQ(Evidence::limit("frames"), 6000u);
    EXPECT_EQ(Evidence::limit("exception_frames"), 6000u);
    for (const char* key : {"exception_reason", "exception_message", "application_info"}) {
        EXPECT_EQ(Evidence::limit(key), 2048u) << key;
    }
    EXPECT_EQ(Evidence::limit("stage"), 160u);
    EXPECT_EQ(Evidence::limit("anything"), 160u);

    // One value past the default limit, one past the long limit, and one of exactly 2048
    // characters, which must come back uncut.
    Fields out = Evidence::sanitized({{"stage", std::string(300, 's')},
                                      {"frames", std::string(7000, 'f')},
                                      {"exception_reason", std::string(2048, 'r')}});
    EXPECT_EQ(out.at("stage"), std::string(160, 's'));
    EXPECT_EQ(out.at("frames"), std::string(6000, 'f'));
    EXPECT_EQ(out.at("exception_reason"), std::string(2048, 'r'));

    // A family emoji (a joined sequence of 18 bytes), e with a combining accent, and a flag: one character each.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    const std::string accented = "e\u0301";
    const std::string flag = "\U0001F1EB\U0001F1F7";
    // The pieces take 18, 3 and 8 bytes, so counting bytes or code points would cut elsewhere. The
    // 100 families and 50 accented letters make 150 characters, and the limit of 160 for this key
    // leaves room for 10 of the 50 flags, with no flag split in half.
    std::string value = repeat(family, 100) + repeat(accented, 50) + repeat(flag, 50);
    ASSERT_EQ(Text::length(value), 200u);
    std::string cut = Evidence::sanitized({{"input_device", value}}).at("input_device");
    EXPECT_EQ(cut, repeat(family, 100) + repeat(accented, 50) + repeat(flag, 10));
    // Many bytes but few characters: nothing is cut.
    std::string whole = repeat(family + accented, 80);
    // 80 pairs are exactly 160 characters, though they take 1680 bytes.
    EXPECT_EQ(Evidence::sanitized({{"stage", whole}}).at("stage"), whole);
}

// Two cuts surround the redaction, and their order decides what is kept. The last check has 155
// letters, a space and the 10-character marker, 166 in all, so the marker loses its last six
// characters and "[red" remains.
TEST(DiagnosticEvidence, CutsToTheRedactionWindowBeforeRedactingAndToTheLimitAfter) {
    // A 19990-character address, then a space and nine characters that end at the 20000th; the rest is past the window.
    std::string url = "https://h/" + std::string(19980, 'u');
    std::string hostile = url + " " + std::string(9, 'k') + std::string(10000, 'z');
    ASSERT_EQ(Text::length(hostile), 30000u);
    // The window ends with the last "k", so no "z" reaches the redaction. Redacting the whole text
    // first would shorten it enough for "z" characters to follow, up to this key's limit of 2048.
    EXPECT_EQ(Evidence::sanitized({{"exception_message", hostile}}).at("exception_message"),
              "[redacted] " + std::string(9, 'k'));

    // Cut after redaction: the address shrinks to its marker first, so text behind it is kept.
    std::string stage = "https://h/" + std::string(300, 'p') + " " + std::string(200, 'a');
    // The marker, the space and 149 letters make 160. Cutting to 160 first would have kept nothing
    // but address, and the result would be the marker alone.
    EXPECT_EQ(Evidence::sanitized({{"stage", stage}}).at("stage"), "[redacted] " + std::string(149, 'a'));
    // ... and a marker that ends past the limit is cut like any other text.
    EXPECT_EQ(Evidence::sanitized({{"stage", std::string(155, 'a') + " https://h"}}).at("stage"),
              std::string(155, 'a') + " [red");
}

TEST(DiagnosticEvidence, AudioErrorAddsStageAndFactsWithoutOverwriting) {
    Error inner = Error::make(Error::posixDomain, 5, "I/O error");
    Error platform(
        "com.apple.coreaudio.avfaudio", -10875,
        {{Error::localizedDescriptionKey, "Engine failed"}, {"channels", "2"}, {Error::underlyingErrorKey, inner}});
    // The error already holds channels "2", so the "1" offered here is ignored, while the stage
    // and the input device are new and are added. Domain, code, description and underlying error
    // pass through unchanged.
    Error first = Evidence::audioError(platform, "Create audio input node", {{"channels", "1"}, {"input_device", "7"}});
    EXPECT_EQ(first.domain(), "com.apple.coreaudio.avfaudio");
    EXPECT_EQ(first.code(), -10875);
    EXPECT_EQ(*first.string("stage"), "Create audio input node");
    EXPECT_EQ(*first.string("channels"), "2");
    EXPECT_EQ(*first.string("input_device"), "7");
    EXPECT_EQ(*first.string(Error::localizedDescriptionKey), "Engine failed");
    EXPECT_EQ(*first.underlying(), inner);

    // Wrapped again: the innermost stage wins, new facts are still added.
    Error second = Evidence::audioError(first, "Start audio engine", {{"sample_rate", "48000"}, {"input_device", "9"}});
    EXPECT_EQ(*second.string("stage"), "Create audio input node");
    EXPECT_EQ(*second.string("input_device"), "7");
    EXPECT_EQ(*second.string("sample_rate"), "48000");
}

TEST(DiagnosticEvidence, SummaryNamesAudioFormatRejections) {
    struct Case {
        const char* domain;
        std::int64_t code;
        bool rejection;
    };
    // A rejection needs both the code and one of the two domains. The last two rows each get one
    // of them wrong and must keep their own description.
    const Case cases[] = {
        {"com.apple.coreaudio.avfaudio", -10868, true},
        {"NSOSStatusErrorDomain", -10868, true},
        {"com.apple.coreaudio.avfaudio", -10867, false},
        {"LumenoAudio", -10868, false},
    };
    for (const auto& c : cases) {
        Error error = Error::make(c.domain, c.code, "Described");
        EXPECT_EQ(Evidence::isAudioFormatRejection(error), c.rejection) << c.domain << " " << c.code;
        // The summary writes the code with the minus sign U+2212, not the ASCII hyphen that the
        // "Error:" line of details() uses, so a search for "-10868" finds only the latter.
        EXPECT_EQ(Evidence::summary(error),
                  c.rejection ? "Microphone audio format rejected (\u221210868)" : "Described")
            << c.domain << " " << c.code;
    }
}

TEST(DiagnosticEvidence, DetailsOfABareErrorAreTwoLines) {
    // With no description stored, the first line falls back to a generic sentence built from
    // domain and code. Its apostrophe is the typographic U+2019.
    EXPECT_EQ(Evidence::details(Error("Lumeno", -3)),
              "The operation couldn\u2019t be completed. (Lumeno error -3.)\nError: Lumeno (-3)");
}

TEST(DiagnosticEvidence, DetailsListFactsInOrderAndTheRejectionExplanation) {
    // The facts come in another order than the output, so details() has to impose its own. An
    // unlisted key and an exception reason that is a number, not a string, leave no line at all.
    Error error("NSOSStatusErrorDomain", -10868,
                {{"audio_output_format", "24000 Hz, 1 ch, Int16"},
                 {"stage", "Convert microphone buffer to 24 kHz mono PCM16"},
                 {"channels", "2"},
                 {"sample_rate", "48000.0"},
                 {"input_device", "12"},
                 {"audio_input_format", "48000 Hz, 2 ch, Float32"},
                 {"unlisted", "not shown"},
                 {"exception_reason", nlohmann::json(5)},
                 {Error::failureReasonKey, std::string(3000, 'r')},
                 {Error::recoverySuggestionKey, "Try another microphone."}});
    // The order is summary, error line, facts, explanation, failure reason and recovery
    // suggestion. The explanation is two adjacent literals that form one element, so no comma may
    // go between them. The failure reason is cut from 3000 to 2048 characters.
    EXPECT_EQ(lines(Evidence::details(error)),
              (std::vector<std::string>{
                  "Microphone audio format rejected (\u221210868)",
                  "Error: NSOSStatusErrorDomain (-10868)",
                  "Operation: Convert microphone buffer to 24 kHz mono PCM16",
                  "Input device ID: 12",
                  "Sample rate (Hz): 48000.0",
                  "Channels: 2",
                  "Hardware input format: 48000 Hz, 2 ch, Float32",
                  "Tap output format: 24000 Hz, 1 ch, Int16",
                  "The system rejected an audio format. This alone does not establish an audio-service stall; automatic "
                  "system-audio restart is not triggered by this error.",
                  std::string(2048, 'r'),
                  "Try another microphone.",
              }));
}

TEST(DiagnosticEvidence, DetailsWalkAtMostFourUnderlyingErrors) {
    // error0 wraps error1 wraps ... error5; each carries a reason.
    Error chain = Error::make("Depth", 5, "Error 5", {{"exception_reason", "reason 5"}});
    // Built from the inside out: each pass wraps the chain so far, so after the last pass the
    // outermost error is number 0.
    for (int depth = 4; depth >= 0; --depth) {
        chain =
            Error::make("Depth", depth, "Error " + std::to_string(depth),
                        {{"exception_reason", "reason " + std::to_string(depth)}, {Error::underlyingErrorKey, chain}});
    }
    // The four underlying errors are 1 to 4, and number 5 does not appear. The fourth gets its own
    // line but not its reason, so the text ends with "Error 4" and no "reason 4" follows.
    EXPECT_EQ(lines(Evidence::details(chain)), (std::vector<std::string>{
                                                   "Error 0",
                                                   "Error: Depth (0)",
                                                   "reason 0",
                                                   "Underlying: Depth (1): Error 1",
                                                   "reason 1",
                                                   "Underlying: Depth (2): Error 2",
                                                   "reason 2",
                                                   "Underlying: Depth (3): Error 3",
                                                   "reason 3",
                                                   "Underlying: Depth (4): Error 4",
                                               }));
    // A short chain ends where it ends.
    Error two = Error::make("Outer", 1, "Outer failed",
                            {{Error::underlyingErrorKey, Error::make(Error::posixDomain, 2, "No such file")}});
    // Neither error has a reason, and no empty line stands in for one.
    EXPECT_EQ(Evidence::details(two),
              "Outer failed\nError: Outer (1)\nUnderlying: NSPOSIXErrorDomain (2): No such file");
}

TEST(DiagnosticEvidence, FailureFieldsAreSanitizedEvidence) {
    Error plain =
        Error::make("Lumeno", 503, "Service unavailable", {{"exception_name", "NotAudio"}, {"capture_id", "C"}});
    // Without a stage and outside the audio domain, only domain and code are taken. Even
    // capture_id stays behind, although sanitized() would let that key through.
    EXPECT_EQ(Evidence::failure(plain), (Fields{{"domain", "Lumeno"}, {"code", "503"}}));

    Error audio = Error::make("LumenoAudio", 1, "Audio failed at https://internal/x",
                              {{"stage", "Start audio engine"},
                               {"input_device", "3"},
                               {"sample_rate", "44100.0"},
                               {"channels", nlohmann::json(1)},
                               {"exception_name", "AudioPlatformException"},
                               {"exception_reason", "device lost"},
                               {"exception_frames", std::string(7000, 'f')},
                               {"reason", "not allowed"}});
    Fields fields = Evidence::failure(audio);
    EXPECT_EQ(fields.at("domain"), "LumenoAudio");
    EXPECT_EQ(fields.at("code"), "1");
    EXPECT_EQ(fields.at("stage"), "Start audio engine");
    EXPECT_EQ(fields.at("input_device"), "3");
    EXPECT_EQ(fields.at("sample_rate"), "44100.0");
    EXPECT_FALSE(fields.contains("channels"));  // not a string
    EXPECT_EQ(fields.at("exception_name"), "AudioPlatformException");
    EXPECT_EQ(fields.at("exception_reason"), "device lost");
    // The long limit of this key applies here too: 7000 characters become 6000.
    EXPECT_EQ(fields.at("exception_frames"), std::string(6000, 'f'));
    EXPECT_FALSE(fields.contains("reason"));
    // The details text, redacted.
    EXPECT_EQ(fields.at("exception_message"),
              "Audio failed at [redacted]\nError: LumenoAudio (1)\nOperation: Start audio engine\nInput device ID: 3\n"
              "Sample rate (Hz): 44100.0\ndevice lost");

    // Any kind of "stage" entry brings the details; exception facts of other domains stay behind.
    Error other("NSOSStatusErrorDomain", -50, {{"stage", nlohmann::json(1)}, {"exception_name", "X"}});
    Fields otherFields = Evidence::failure(other);
    EXPECT_FALSE(otherFields.contains("stage"));
    EXPECT_FALSE(otherFields.contains("exception_name"));
    // The numeric stage was enough to bring in the message, but as it is not a string the text has
    // no "Operation" line.
    EXPECT_EQ(otherFields.at("exception_message"),
              "The operation couldn\u2019t be completed. (NSOSStatusErrorDomain error -50.)\nError: "
              "NSOSStatusErrorDomain (-50)");
}
