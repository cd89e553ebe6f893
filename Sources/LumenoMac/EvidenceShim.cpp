/*
 * Turns an Error into text for people, with or without its domain and code, and into a string map
 * of just those two.
 */
#include "EvidenceShim.h"

namespace lumeno::DiagnosticEvidence {
std::string summary(const Error& error) { return error.localizedDescription(); }
std::string details(const Error& error) {
    return error.localizedDescription() + "\n" + error.domain() + " " + std::to_string(error.code());
}
std::map<std::string, std::string> failure(const Error& error) {
    return {{"domain", error.domain()}, {"code", std::to_string(error.code())}};
}
}  // namespace lumeno::DiagnosticEvidence
