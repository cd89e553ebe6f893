// Redaction as a property: fields built from the input, with a secret of each kind planted at an
// input-chosen place, come out with allow-listed keys only, each value within its key's limit, and
// no planted secret left. Time stays linear (RE2); libFuzzer's slow-input report shows any outlier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DiagnosticEvidence.h"
#include "Text.h"

using namespace lumeno;

namespace {

// Each secret's distinctive part; none of them can arise from redaction itself.
struct Plant {
    const char* before;
    const char* secret;
};
constexpr Plant plants[] = {
    {"lu_access_", "Q7SECRETACCESS"}, {"Bearer ", "Q7SECRETBEARER"}, {"https://example.com/", "Q7SECRETURL"},
    {"/home/", "Q7SECRETHOME"},       {"Q7SECRETMAIL", "@example.com"}, {"token=", "Q7SECRETTOKEN"},
};

// Keys the journal uses, and one it never keeps.
constexpr const char* keys[] = {"stage", "input_device", "exception_reason", "exception_message", "domain",
                                "frames", "application_info", "not_a_field"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const Plant& plant = plants[data[0] % std::size(plants)];
    const char* key = keys[data[1] % std::size(keys)];
    // The secret's text alone is no secret: only the planted one, with its prefix, must go.
    if (rest.find(plant.secret) != std::string_view::npos) return 0;

    // The input around the secret: separated from it by a space so that no pattern has to reach
    // into the input to find it.
    const std::size_t at = rest.empty() ? 0 : (static_cast<std::size_t>(data[1]) * 131) % (rest.size() + 1);
    std::string value = std::string(rest.substr(0, at)) + " " + plant.before + plant.secret + " " +
                        std::string(rest.substr(at));
    Fields fields = {{key, value}, {"event", std::string(rest)}};

    const Fields out = DiagnosticEvidence::sanitized(fields);
    for (const auto& [name, text] : out) {
        if (!DiagnosticEvidence::fields.contains(name)) __builtin_trap();
        if (Text::length(text) > DiagnosticEvidence::limit(name)) __builtin_trap();
        if (name == key && text.find(plant.secret) != std::string::npos) __builtin_trap();
    }
    return 0;
}
