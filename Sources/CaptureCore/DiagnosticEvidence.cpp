#include "DiagnosticEvidence.h"

#include "PlatformWords.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <array>
#include <memory>
#include <vector>

#include "Text.h"

namespace lumeno::DiagnosticEvidence {

namespace {

constexpr const char* avfAudioDomain = "com.apple.coreaudio.avfaudio";
constexpr const char* osStatusDomain = "NSOSStatusErrorDomain";
constexpr std::int64_t formatNotSupported = -10868;
constexpr std::size_t reasonLimit = 2048;
constexpr int underlyingSteps = 4;

const char* const rejectionSummary = "Microphone audio format rejected (\u221210868)";
const std::string rejectionExplanation =
    std::string(PlatformWords::theSystemAtStart) +
    " rejected an audio format. This alone does not establish an audio-service stall; automatic system-audio "
    "restart is not triggered by this error.";

// The redaction patterns, written for RE2 so that they match exactly what their ICU originals match:
//   1 (?i)lu_(?:capture|access|refresh)_[^\s'"<>]+
//   2 (?i)bearer\s+[^\s'"<>]+
//   3 (?i)https?://[^\s'"<>]+
//   4 (?i)/(?:Users|home)/[^\s'"<>]+
//   5 (?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}
//   6 (?i)(?:password|secret|api[_-]?key|token)\s*[:=]\s*[^\s,;'"]+
// Two translations are needed. ICU's \s is Unicode White_Space, RE2's only ASCII space, so the set is
// spelled out. ICU compares literals under full case folding, so "ß" and "ẞ" stand for "ss" in "access"
// and "password"; RE2 folds one character at a time (it already maps "ſ" to s and the Kelvin sign to k,
// as ICU does). One deliberate difference: pattern 2 takes a repeated "bearer" with it, since the
// original stops at the second one and leaves the token after it in place.
const std::vector<std::unique_ptr<const RE2>>& redactionPatterns() {
    static const auto patterns = [] {
        const std::string space =
            R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";
        const std::string ss = "(?:ss|\u00DF)";
        const std::string value = "[^" + space + R"('"<>]+)";
        const std::array<std::string, 6> texts = {
            "(?i)lu_(?:capture|acce" + ss + "|refresh)_" + value,
            "(?i)bearer(?:[" + space + "]+bearer)*[" + space + "]+" + value,
            "(?i)https?://" + value,
            "(?i)/(?:Users|home)/" + value,
            R"((?i)[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,})",
            "(?i)(?:pa" + ss + "word|secret|api[_-]?key|token)[" + space + "]*[:=][" + space + "]*[^" + space +
                R"(,;'"]+)",
        };
        std::vector<std::unique_ptr<const RE2>> compiled;
        for (const auto& text : texts) compiled.push_back(std::make_unique<const RE2>(text));
        // Last: all six as one alternation. Most values match none, and one scan tells so.
        std::string any;
        for (const auto& text : texts) any += (any.empty() ? "" : "|") + ("(?i:" + text.substr(4) + ")");
        compiled.push_back(std::make_unique<const RE2>(any));
        return compiled;
    }();
    return patterns;
}

// Platform strings are always valid Unicode. Here a stray byte would end a pattern's match early and
// leave the rest of a secret in place, so each one becomes U+FFFD first.
void makeValidUtf8(std::string& text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    std::string repaired;
    utf8proc_ssize_t copied = 0;
    utf8proc_ssize_t offset = 0;
    while (offset < size) {
        if (bytes[offset] < 0x80) {
            ++offset;
            continue;
        }
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t step = utf8proc_iterate(bytes + offset, size - offset, &cp);
        if (step > 0) {
            offset += step;
            continue;
        }
        repaired.append(text, static_cast<std::size_t>(copied), static_cast<std::size_t>(offset - copied));
        repaired += "\uFFFD";
        copied = ++offset;
    }
    if (copied == 0) return;
    repaired.append(text, static_cast<std::size_t>(copied), std::string::npos);
    text = std::move(repaired);
}

// Cuts `text` to its first `characters` user-perceived characters.
void shorten(std::string& text, std::size_t characters) {
    // A character takes at least one byte, so a short text needs no counting.
    if (text.size() <= characters) return;
    text = Text::prefix(text, characters);
}

std::string cut(std::string text, std::size_t characters) {
    shorten(text, characters);
    return text;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

// `word` in lower case.
bool containsCaseless(std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t i = 0;
        while (i < word.size() && asciiLower(text[at + i]) == word[i]) ++i;
        if (i == word.size()) return true;
    }
    return false;
}

// Whether any redaction pattern could match. Every pattern needs one of: "lu_", "bearer", "http", a
// slash, an at sign, or a colon or equals sign together with "pass", "secret", "api" or "token". In
// plain ASCII, case folding maps letters only onto letters, so text without any of these is left as it
// is without running the patterns; text with other characters always goes to them.
bool mayNeedRedaction(std::string_view text) {
    bool separator = false;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '/' || c == '@') return true;
        separator = separator || c == ':' || c == '=';
    }
    if (containsCaseless(text, "lu_") || containsCaseless(text, "bearer") || containsCaseless(text, "http")) return true;
    return separator && (containsCaseless(text, "pass") || containsCaseless(text, "secret") ||
                         containsCaseless(text, "api") || containsCaseless(text, "token"));
}

void redact(std::string& text) {
    if (!mayNeedRedaction(text)) return;
    const auto& patterns = redactionPatterns();
    // Text that no pattern matches comes out of the replacements unchanged.
    if (!RE2::PartialMatch(text, *patterns.back())) return;
    for (std::size_t i = 0; i + 1 < patterns.size(); ++i) RE2::GlobalReplace(&text, *patterns[i], "[redacted]");
}

void copyString(const Error& error, const char* key, Fields& into) {
    if (auto value = error.string(key)) into.insert_or_assign(key, *value);
}

}  // namespace

std::size_t limit(std::string_view key) {
    if (key == "frames" || key == "exception_frames") return 6000;
    if (key == "exception_reason" || key == "exception_message" || key == "application_info") return 2048;
    return 160;
}

Fields sanitized(const Fields& map) { return sanitized(Fields(map)); }

Fields sanitized(Fields&& map) {
    // Works on the map's own nodes: records read back from the journal are mostly clean already,
    // and copying every value would cost more than checking it.
    for (auto entry = map.begin(); entry != map.end();) {
        if (!fields.contains(entry->first)) {
            entry = map.erase(entry);
            continue;
        }
        std::string& value = entry->second;
        makeValidUtf8(value);
        shorten(value, redactionWindow);
        redact(value);
        shorten(value, limit(entry->first));
        ++entry;
    }
    return std::move(map);
}

Error audioError(const Error& error, const std::string& stage, const Fields& extra) {
    UserInfo info = error.userInfo();
    info.emplace("stage", stage);  // the innermost stage wins
    for (const auto& [key, value] : extra) info.emplace(key, value);
    return Error(error.domain(), error.code(), std::move(info));
}

bool isAudioFormatRejection(const Error& error) {
    return (error.domain() == avfAudioDomain || error.domain() == osStatusDomain) &&
           error.code() == formatNotSupported;
}

std::string summary(const Error& error) {
    if (isAudioFormatRejection(error)) return rejectionSummary;
    return error.localizedDescription();
}

std::string details(const Error& error) {
    static const std::array<std::pair<const char*, const char*>, 6> labels = {{
        {"stage", "Operation"},
        {"input_device", "Input device ID"},
        {"sample_rate", "Sample rate (Hz)"},
        {"channels", "Channels"},
        {"audio_input_format", "Hardware input format"},
        {"audio_output_format", "Tap output format"},
    }};
    std::string text = summary(error);
    auto line = [&text](const std::string& next) {
        text += '\n';
        text += next;
    };
    line("Error: " + error.domain() + " (" + std::to_string(error.code()) + ")");
    for (const auto& [key, label] : labels) {
        if (auto value = error.string(key)) line(std::string(label) + ": " + *value);
    }
    if (isAudioFormatRejection(error)) line(rejectionExplanation);

    const Error* current = &error;
    for (int step = 0; step < underlyingSteps && current; ++step) {
        for (const char* key : {Error::failureReasonKey, Error::recoverySuggestionKey, "exception_reason"}) {
            if (auto reason = current->string(key)) line(cut(*reason, reasonLimit));
        }
        current = current->underlying();
        if (current) {
            line("Underlying: " + current->domain() + " (" + std::to_string(current->code()) +
                 "): " + current->localizedDescription());
        }
    }
    return text;
}

Fields failure(const Error& error) {
    Fields map{{"domain", error.domain()}, {"code", std::to_string(error.code())}};
    for (const char* key : {"stage", "input_device", "sample_rate", "channels"}) copyString(error, key, map);
    if (error.has("stage")) map.insert_or_assign("exception_message", details(error));
    if (error.domain() == "LumenoAudio") {
        for (const char* key : {"exception_name", "exception_reason", "exception_frames"}) copyString(error, key, map);
    }
    return sanitized(map);
}

}  // namespace lumeno::DiagnosticEvidence
