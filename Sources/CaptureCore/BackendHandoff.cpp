/*
 * Reads the revision out of a response and compares it with the one recorded by `connected`.
 * `observe` latches the first differing revision in `pendingRevision_`, so it returns true at most
 * once until `connected` clears the latch.
 */
#include "BackendHandoff.h"

#include <algorithm>
#include <utility>

namespace lumeno {

namespace {

bool isRevision(const std::string& text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::optional<std::string>> BackendHandoff::revision(const nlohmann::json& response) {
    if (!response.is_object()) return std::optional<std::string>{};
    auto entry = response.find("backend_revision");
    if (entry == response.end() || entry->is_null()) return std::optional<std::string>{};
    if (entry->is_string()) {
        const auto& text = entry->get_ref<const std::string&>();
        if (isRevision(text)) return std::optional<std::string>{text};
    }
    // Reached by numbers, arrays and other non-string values as well as by text of the wrong form.
    return Error::make(errorDomain, invalidRevisionCode, invalidRevisionMessage);
}

void BackendHandoff::connected(std::optional<std::string> revision, double at) {
    currentRevision_ = std::move(revision);
    connectedAt_ = at;
    pendingRevision_.reset();
}

// With a connection made at 50, a differing revision from a request started at 49 is ignored, and
// one from a request started at 50 counts. If either revision is unknown there is nothing to
// compare, so the answer is false.
bool BackendHandoff::observe(const std::optional<std::string>& revision, double requestStarted) {
    // A response to a request sent before this connection was ready may still describe the old backend.
    if (!revision || !currentRevision_ || *revision == *currentRevision_ || requestStarted < connectedAt_ ||
        pendingRevision_) {
        return false;
    }
    pendingRevision_ = revision;
    return true;
}

}  // namespace lumeno
