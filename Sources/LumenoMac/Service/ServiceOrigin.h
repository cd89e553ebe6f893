#pragma once

#include <optional>
#include <string>

namespace lumeno::ServiceOrigin {

// The service origin: LUMENO_BASE_URL when set (development and tests), else the build setting.
std::string baseURL();
// An extra trusted CA certificate file (PEM) from LUMENO_CA_FILE, for the local service.
std::optional<std::string> caFile();

// "host" or "host:port" of an absolute URL; nothing when `url` is not an absolute URL with a host.
std::optional<std::string> authority(const std::string& url);
// `reference` resolved against `base`: absolute paths replace the base's path, relative ones are
// merged with it, absolute URLs stand as they are. Nothing when either does not form a URL.
std::optional<std::string> resolve(const std::string& base, const std::string& reference);

}  // namespace lumeno::ServiceOrigin
