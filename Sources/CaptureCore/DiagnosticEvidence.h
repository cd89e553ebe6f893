#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Error.h"
#include "Result.h"

namespace lumeno {

using Fields = std::map<std::string, std::string>;

// Turns errors into diagnostic evidence and makes field maps safe to store and upload.
// Everything here is pure and thread-safe.
namespace DiagnosticEvidence {

// The only keys that may appear in a sanitized map.
inline const std::set<std::string, std::less<>> fields = {
    "sequence",          "input_device",       "capture_id",        "stage",
    "gate_input_ms",     "gate_output_ms",     "gate_discarded_ms", "gate_buffer_ms",
    "gate_open_count",   "gate_pause_count",   "gate_peak_dbfs",    "gate_idle_peak_dbfs",
    "gate_preroll_ms",   "gate_active",        "audio_gap_ms",      "send_delay_ms",
    "queue_packets_max", "event",              "session",           "version",
    "timestamp",         "os",                 "sample_rate",       "channels",
    "listening",         "desired",            "domain",            "code",
    "exception_type",    "signal",             "termination_namespace", "termination_code",
    "frames",            "exception_name",     "exception_reason",  "exception_message",
    "exception_frames",  "application_info",   "exception_detail_status",
};

// Values are cut to this many user-perceived characters before redaction.
inline constexpr std::size_t redactionWindow = 20000;

// The longest value, in user-perceived characters, that `key` may keep.
std::size_t limit(std::string_view key);

// Keeps allow-listed keys only, redacts credentials, addresses and personal data, and cuts each
// value to its key's limit.
Fields sanitized(const Fields& map);
Fields sanitized(Fields&& map);

// A copy of `error` whose user info gains "stage" and `extra`, never overwriting a key it has.
Error audioError(const Error& error, const std::string& stage, const Fields& extra = {});

// True for the platform's "format not supported" status, which says nothing about a stalled audio service.
bool isAudioFormatRejection(const Error& error);

// The one-line status text of an error.
std::string summary(const Error& error);

// The multi-line text for the capture details window (no trailing line feed).
std::string details(const Error& error);

// The sanitized field map of a failure event.
Fields failure(const Error& error);

// The application's process name in its crash reports.
inline constexpr const char* crashProcessName = "LumenoMac";

// One crash report (a JSON header line, a line feed, a JSON body) as a sanitized "crash_report"
// record; nothing when the bytes are not a report of the application; the JSON reader's error
// ("NSCocoaErrorDomain" 3840) when the header or the body is not JSON.
Result<std::optional<Fields>> crash(std::string_view bytes);

}  // namespace DiagnosticEvidence

}  // namespace lumeno
