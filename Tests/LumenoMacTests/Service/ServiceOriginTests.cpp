/*
 * Checks how ServiceOrigin joins a base URL and a reference, reads the authority from a URL, and
 * picks its base URL and CA file. The first two are tested as plain input and output. The third
 * depends on process-wide environment variables, so its test saves them, changes them and puts
 * them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BuildSettings.h"
#include "Service/ServiceOrigin.h"

namespace lumeno {
namespace {

TEST(ServiceOrigin, Resolve) {
    struct Case {
        std::string base;
        std::string reference;
        std::optional<std::string> expected;
    };
    // A leading slash replaces the base's whole path; without one, only the part after the base's
    // last slash is replaced, so /v1/x with y gives /v1/y. A reference that starts with two
    // slashes takes just the scheme from the base. Whitespace in the reference, a base without a
    // host and a base with credentials give nothing.
    const std::vector<Case> cases = {
        {"https://api.example", "/api/device/lease", "https://api.example/api/device/lease"},
        {"https://api.example/", "/api/device/lease/0AF3", "https://api.example/api/device/lease/0AF3"},
        {"https://127.0.0.1:8443", "/api/device/preference?wait_enabled_ms=25000",
         "https://127.0.0.1:8443/api/device/preference?wait_enabled_ms=25000"},
        {"https://api.example/base/path", "/x", "https://api.example/x"},
        {"https://legacy.example/", "api/companions/device/revoke", "https://legacy.example/api/companions/device/revoke"},
        {"https://legacy.example", "api/companions/device/revoke", "https://legacy.example/api/companions/device/revoke"},
        {"https://legacy.example/v1/x", "y", "https://legacy.example/v1/y"},
        {"https://api.example", "https://other.example/z", "https://other.example/z"},
        {"https://api.example", "//other.example/z", "https://other.example/z"},
        {"https://api.example", "/with space", std::nullopt},
        {"https://api.example", "/line\nbreak", std::nullopt},
        {"not a url", "/x", std::nullopt},
        {"https://", "/x", std::nullopt},
        {"https://user:pw@api.example", "/x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.reference);
        EXPECT_EQ(ServiceOrigin::resolve(c.base, c.reference), c.expected);
    }
}

TEST(ServiceOrigin, Authority) {
    EXPECT_EQ(ServiceOrigin::authority("https://api.example"), "api.example");
    EXPECT_EQ(ServiceOrigin::authority("https://127.0.0.1:8443/"), "127.0.0.1:8443");
    // The brackets of an IPv6 address and the port stay; path and query go.
    EXPECT_EQ(ServiceOrigin::authority("https://[::1]:9/x?y"), "[::1]:9");
    EXPECT_FALSE(ServiceOrigin::authority("/relative"));
}

TEST(ServiceOrigin, EnvironmentOverridesForDevelopment) {
    const char* savedBase = std::getenv("LUMENO_BASE_URL");
    const char* savedCa = std::getenv("LUMENO_CA_FILE");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv or
    // unsetenv.
    std::optional<std::string> base = savedBase ? std::optional<std::string>(savedBase) : std::nullopt;
    std::optional<std::string> ca = savedCa ? std::optional<std::string>(savedCa) : std::nullopt;

    ::unsetenv("LUMENO_BASE_URL");
    ::unsetenv("LUMENO_CA_FILE");
    EXPECT_EQ(ServiceOrigin::baseURL(), build::baseURL);
    EXPECT_FALSE(ServiceOrigin::caFile());
    ::setenv("LUMENO_BASE_URL", "https://127.0.0.1:1234", 1);
    ::setenv("LUMENO_CA_FILE", "/tmp/ca.pem", 1);
    EXPECT_EQ(ServiceOrigin::baseURL(), "https://127.0.0.1:1234");
    EXPECT_EQ(ServiceOrigin::caFile(), "/tmp/ca.pem");

    // A variable that was not set is removed again, since an empty value is not the same as an
    // absent one.
    if (base) ::setenv("LUMENO_BASE_URL", base->c_str(), 1); else ::unsetenv("LUMENO_BASE_URL");
    if (ca) ::setenv("LUMENO_CA_FILE", ca->c_str(), 1); else ::unsetenv("LUMENO_CA_FILE");
}

}  // namespace
}  // namespace lumeno
