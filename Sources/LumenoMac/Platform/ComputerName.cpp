/*
 * Picks a display name by preference: the pretty name from /etc/machine-info, then the host name,
 * then a fixed word. current() gathers the two inputs, while parsing and choosing work on plain
 * text alone. A missing file or a failed call leaves its input unset, and the next choice applies.
 */
#include "Platform/ComputerName.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace lumeno::ComputerName {

namespace {

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// A shell word as systemd writes it: bare, 'single' or "double" quoted with backslash escapes.
std::string unquoted(std::string_view value) {
    std::string out;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // Inside single quotes a backslash is an ordinary character, so this test must come before
        // the escape test.
        if (quote == '\'') {
            if (c == '\'') quote = 0; else out += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            // The escaped character is taken as it is: "a\"b" gives a"b. A backslash at the very
            // end has nothing to escape and is kept.
            out += value[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0; else out += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            out += c;
        }
    }
    return out;
}

// Blank counts as absent: a text of spaces gives nullopt, and " den " gives "den".
std::optional<std::string> nonEmpty(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto value = trimmed(*text);
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> prettyHostName(std::string_view machineInfo) {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start <= machineInfo.size()) {
        const auto end = machineInfo.find('\n', start);
        const auto line = trimmed(machineInfo.substr(start, end == std::string_view::npos ? end : end - start));
        constexpr std::string_view key = "PRETTY_HOSTNAME=";
        // A later assignment replaces an earlier one. From PRETTY_HOSTNAME="Den Mac" the quoted
        // part is cut out and unquoted to Den Mac.
        if (line.compare(0, key.size(), key) == 0) found = unquoted(std::string_view(line).substr(key.size()));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return nonEmpty(found);
}

std::string choose(const std::optional<std::string>& prettyName, const std::optional<std::string>& hostName) {
    if (auto pretty = nonEmpty(prettyName)) return *pretty;
    if (auto host = nonEmpty(hostName)) return *host;
    return "Mac";
}

std::string current() {
    std::optional<std::string> pretty;
    if (std::ifstream file("/etc/machine-info"); file) {
        std::ostringstream text;
        text << file.rdbuf();
        pretty = prettyHostName(text.str());
    }
    std::optional<std::string> host;
    char buffer[256] = {};
    // One byte is held back, so the zeroed buffer stays terminated even when the name is cut
    // short.
    if (gethostname(buffer, sizeof buffer - 1) == 0) host = std::string(buffer);
    return choose(pretty, host);
}

}  // namespace lumeno::ComputerName
