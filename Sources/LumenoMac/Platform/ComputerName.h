#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumeno::ComputerName {

// The computer's user-visible name: the desktop's pretty host name, else the host name, else "Mac".
std::string current();

// The name chosen from what the host reports; "Mac" when both are empty.
std::string choose(const std::optional<std::string>& prettyName, const std::optional<std::string>& hostName);

// PRETTY_HOSTNAME from the text of /etc/machine-info (shell-style assignments, quotes allowed).
std::optional<std::string> prettyHostName(std::string_view machineInfo);

}  // namespace lumeno::ComputerName
