#pragma once

// Fixed at build time (see the cache variables in the top-level CMakeLists.txt) and defined in one
// generated object of the LumenoBuildSettings library, so a build that differs only in these values
// (the update test's 1.6.1 and 1.6.2) relinks with its own definitions instead of recompiling.
namespace lumeno::build {
extern const char* const baseURL;
extern const char* const applicationIdentifier;
extern const char* const clientVersion;
extern const char* const updatePublicKey;
}  // namespace lumeno::build
