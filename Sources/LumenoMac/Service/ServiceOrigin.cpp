/*
 * Decides which origin the program talks to and does the small amount of URL work this needs.
 * Settings come from environment variables, with the build setting as the fallback for the origin.
 * authority() and resolve() both rest on parseAbsolute(), which splits a URL into scheme,
 * authority and the rest, and yields nothing for text it does not accept.
 */
#include "Service/ServiceOrigin.h"

#include <cstdlib>
#include <string_view>

#include "BuildSettings.h"

namespace lumeno::ServiceOrigin {

namespace {

struct Parts {
    std::string scheme;
    std::string authority;
    std::string path;  // with query and fragment
};

bool isSchemeCharacter(char c, bool first) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return alpha;
    return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Characters that can never appear in a URL as written by this program.
bool hasForbiddenCharacter(std::string_view text) {
    // Unsigned, because a UTF-8 byte above 0x7f held in a signed char would be negative and count
    // as a control character.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            return true;
        }
    }
    return false;
}

// Finds the colon that ends a scheme. In "items/a:b" the slash comes before the colon and is no
// scheme character, so the text counts as a relative path.
std::optional<std::size_t> schemeEnd(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(text[i], i == 0)) return std::nullopt;
    }
    return colon;
}

std::optional<Parts> parseAbsolute(std::string_view url) {
    if (hasForbiddenCharacter(url)) return std::nullopt;
    auto colon = schemeEnd(url);
    if (!colon || url.substr(*colon, 3) != "://") return std::nullopt;
    auto rest = url.substr(*colon + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    // No user information: a credential in the origin would travel in every log line.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    Parts parts;
    parts.scheme = std::string(url.substr(0, *colon));
    parts.authority = std::string(authority);
    parts.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    return parts;
}

// A variable that is set but empty counts as unset.
std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string baseURL() { return environment("LUMENO_BASE_URL").value_or(build::baseURL); }

std::optional<std::string> caFile() { return environment("LUMENO_CA_FILE"); }

std::optional<std::string> authority(const std::string& url) {
    auto parts = parseAbsolute(url);
    if (!parts) return std::nullopt;
    return parts->authority;
}

std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
    auto parts = parseAbsolute(base);
    if (!parts || hasForbiddenCharacter(reference)) return std::nullopt;
    const std::string origin = parts->scheme + "://" + parts->authority;
    // Tested before the single slash below, which would match too and append a second host to the
    // origin.
    if (reference.rfind("//", 0) == 0) {
        auto absolute = parts->scheme + ":" + reference;
        if (!parseAbsolute(absolute)) return std::nullopt;
        return absolute;
    }
    if (!reference.empty() && reference[0] == '/') return origin + reference;
    if (schemeEnd(reference)) {
        if (!parseAbsolute(reference)) return std::nullopt;
        return reference;
    }
    // Relative path: replace the last segment of the base's path.
    std::string basePath = parts->path.substr(0, parts->path.find_first_of("?#"));
    auto slash = basePath.rfind('/');
    std::string directory = slash == std::string::npos ? "/" : basePath.substr(0, slash + 1);
    return origin + directory + reference;
}

}  // namespace lumeno::ServiceOrigin
