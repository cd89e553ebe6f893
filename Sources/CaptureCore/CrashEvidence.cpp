// The crash-report reader of DiagnosticEvidence: one report's bytes to one compact record.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

#include "DiagnosticEvidence.h"
#include "Iso8601.h"
#include "Json.h"
#include "Text.h"

namespace lumeno::DiagnosticEvidence {

namespace {

using nlohmann::json;

// At most this many frames of each stack go into the record.
constexpr std::size_t frameLimit = 24;
constexpr std::size_t infoLinesPerImage = 8;
constexpr std::size_t infoLineLimit = 2048;
constexpr const char* separator = " \u00B7 ";

// Images whose application-specific information is worth keeping, in the order it is shown.
constexpr std::array<const char*, 6> infoImages = {
    "AVFAudio", "AVFoundation", "LumenoMac", "libc++abi.dylib", "libobjc.A.dylib", "libsystem_c.dylib",
};

// Shared empty values, so the lookups below can return a reference even when the report has
// nothing to refer to.
const json emptyObject = json::object();
const json emptyArray = json::array();

// A missing key or a non-object gives null instead of throwing, so lookups can be chained through
// a damaged report. A found value is a reference into `object` and lasts no longer than it.
const json& member(const json& object, const char* key) {
    static const json none;
    if (!object.is_object()) return none;
    auto found = object.find(key);
    return found == object.end() ? none : *found;
}

const json& objectMember(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_object() ? value : emptyObject;
}

const json& arrayMember(const json& object, const char* key) {
    const json& value = member(object, key);
    return value.is_array() ? value : emptyArray;
}

std::optional<std::string> stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// A value as text: a string as itself, a number as its digits, anything else as compact JSON.
// Null counts as absent.
std::optional<std::string> textual(const json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
    if (value.is_number_float()) {
        double number = value.get<double>();
        // A float holding a whole number is printed without a fraction, 5.0 as "5". The bound
        // keeps the cast within the range of long long; larger, fractional and non-finite values
        // go to the JSON form.
        if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 1e15) {
            return std::to_string(static_cast<long long>(number));
        }
    }
    return Json::compact(value);
}

// Joins whichever fields exist, image first. Name "app", UUID "ab12", no symbol, and offset 400
// give "app · ab12 · 400"; an absent field leaves no gap.
std::string formatFrame(const json& frame, const json& images) {
    std::vector<std::string> parts;
    const json& index = member(frame, "imageIndex");
    if (index.is_number_integer()) {
        auto position = index.get<std::int64_t>();
        // A negative index, or one past the list, costs the line its image part but not the
        // frame's own fields.
        if (position >= 0 && static_cast<std::size_t>(position) < images.size()) {
            const json& image = images[static_cast<std::size_t>(position)];
            for (const char* key : {"name", "uuid"}) {
                if (auto text = textual(member(image, key))) parts.push_back(*text);
            }
        }
    }
    for (const char* key : {"symbol", "symbolLocation", "imageOffset"}) {
        if (auto text = textual(member(frame, key))) parts.push_back(*text);
    }
    std::string line;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) line += separator;
        line += parts[i];
    }
    return line;
}

std::string formatFrames(const json& frames, const json& images) {
    std::string text;
    // The first frames are kept, which in a stack listed from the innermost call outwards are
    // those nearest the crash.
    std::size_t count = std::min(frames.size(), frameLimit);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += '\n';
        text += formatFrame(frames[i], images);
    }
    return text;
}

// "usedImages" with every element that is not an object replaced by an empty one, so indexes hold.
json imageList(const json& body) {
    // Starts as an array and not as null, so a report without images still gives a list of size 0
    // for the index check.
    json images = json::array();
    for (const auto& image : arrayMember(body, "usedImages")) images.push_back(image.is_object() ? image : emptyObject);
    return images;
}

// Takes the first thread whose flag is the JSON value true; a number or a string does not count.
// With no such thread the result is the empty array, and the record gets an empty frame text.
const json& triggeredFrames(const json& body) {
    for (const auto& thread : arrayMember(body, "threads")) {
        const json& triggered = member(thread, "triggered");
        if (triggered.is_boolean() && triggered.get<bool>()) return arrayMember(thread, "frames");
    }
    return emptyArray;
}

// Follows the order of `infoImages`, not that of the report. An entry may be one string or an
// array of strings; a single item of another type drops that image's whole array. With nothing
// collected the result is absent, so the record omits the field.
std::optional<std::string> applicationInfo(const json& body) {
    const json& asi = objectMember(body, "asi");
    std::vector<std::string> lines;
    for (const char* name : infoImages) {
        const json& entry = member(asi, name);
        std::vector<std::string> strings;
        if (entry.is_string()) {
            strings.push_back(entry.get<std::string>());
        } else if (entry.is_array() &&
                   std::all_of(entry.begin(), entry.end(), [](const json& item) { return item.is_string(); })) {
            for (const auto& item : entry) strings.push_back(item.get<std::string>());
        }
        if (strings.size() > infoLinesPerImage) strings.resize(infoLinesPerImage);
        for (const auto& text : strings) lines.push_back(std::string(name) + ": " + Text::prefix(text, infoLineLimit));
    }
    if (lines.empty()) return std::nullopt;
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return joined;
}

// Reads exactly `count` decimal digits starting at `from`. The length test comes first, so short
// text gives false without an access outside it. After a false result `value` may be partly
// computed and must not be used.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& value) {
    if (from + count > text.size()) return false;
    value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The report's own date form, "yyyy-MM-dd HH:mm:ss.SSSS Z" (e.g. "2025-03-07 14:05:09.1234 +0100"),
// as ISO 8601 in UTC without fraction.
std::optional<std::string> reportDate(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test stands before the first direct index, so positions 4 to 18 exist for the
    // rest of the condition.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != ' ' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    // A fraction of one or more digits is required, of whatever length, and its value is dropped.
    if (pos >= text.size() || text[pos] != '.') return std::nullopt;
    std::size_t fractionStart = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == fractionStart || pos >= text.size() || text[pos] != ' ') return std::nullopt;
    ++pos;
    int zoneHours, zoneMinutes;
    // Exactly a sign and four digits must remain, so text after the zone makes the date invalid.
    if (pos + 5 != text.size() || (text[pos] != '+' && text[pos] != '-') || !digits(text, pos + 1, 2, zoneHours) ||
        !digits(text, pos + 3, 2, zoneMinutes)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59 ||
        zoneMinutes > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // timegm reads the fields as UTC, whatever time zone the machine is set to.
    auto local = static_cast<std::int64_t>(timegm(&tm));
    // The zone tells how far local time is ahead of UTC, hence the subtraction: 14:05:09 +0100 has
    // an offset of 3600 and becomes 13:05:09.
    std::int64_t offset = (zoneHours * 60 + zoneMinutes) * 60 * (text[pos] == '-' ? -1 : 1);
    return Iso8601::format(static_cast<double>(local - offset));
}

// Both halves of a report share the domain and code; the message tells which one could not be
// parsed.
Error jsonError(const char* part) {
    return Error::make("NSCocoaErrorDomain", 3840, std::string("The crash report's ") + part + " is not valid JSON.");
}

}  // namespace

// A report is two JSON documents, a header up to the first line break and a body after it. Invalid
// JSON in either is an error, whereas readable input that is no report of this process gives an
// empty result, so a caller can tell the two apart.
Result<std::optional<Fields>> crash(std::string_view bytes) {
    auto newline = bytes.find('\n');
    if (newline == std::string_view::npos) return std::optional<Fields>();
    auto header = Json::parse(bytes.substr(0, newline));
    if (!header) return jsonError("header");
    if (!header->is_object()) return std::optional<Fields>();
    auto body = Json::parse(bytes.substr(newline + 1));
    if (!body) return jsonError("body");
    if (!body->is_object()) return std::optional<Fields>();
    // An empty optional differs from every name, so a body without "procName" is passed over too.
    if (stringMember(*body, "procName") != crashProcessName) return std::optional<Fields>();

    // Both refer into `body` or to the shared empty object, so `body` must stay alive and
    // unchanged until the record is built.
    const json& exception = objectMember(*body, "exception");
    const json& termination = objectMember(*body, "termination");
    const json images = imageList(*body);

    Fields record;
    record["event"] = "crash_report";
    record["session"] = stringMember(*header, "incident_id").value_or("unknown");
    record["version"] = stringMember(*header, "app_version").value_or("unknown");
    std::string timestamp = stringMember(*header, "timestamp").value_or("");
    // A timestamp in another form is kept as written; a missing one becomes empty text.
    record["timestamp"] = reportDate(timestamp).value_or(timestamp);
    record["exception_type"] = stringMember(exception, "type").value_or("unknown");
    record["signal"] = stringMember(exception, "signal").value_or("unknown");
    record["termination_namespace"] = stringMember(termination, "namespace").value_or("unknown");
    record["termination_code"] = textual(member(termination, "code")).value_or("unknown");
    record["frames"] = formatFrames(triggeredFrames(*body), images);
    if (auto message = stringMember(exception, "message")) record["exception_message"] = *message;
    // The backtrace may be a list of frames, formatted like the thread's, or ready text, which is
    // taken over as it is. In other cases the field is left out.
    const json& backtrace = member(*body, "lastExceptionBacktrace");
    if (backtrace.is_array()) {
        record["exception_frames"] = formatFrames(backtrace, images);
    } else if (backtrace.is_string()) {
        record["exception_frames"] = backtrace.get<std::string>();
    }
    if (auto info = applicationInfo(*body)) record["application_info"] = *info;
    // Counts as available when the report explains the exception in words; a backtrace alone does
    // not suffice.
    bool detailed = record.count("application_info") != 0 || record.count("exception_message") != 0;
    record["exception_detail_status"] = detailed ? "available" : "not_supplied";
    // Applied last, so that each field set above passes through it.
    return std::optional<Fields>(sanitized(record));
}

}  // namespace lumeno::DiagnosticEvidence
