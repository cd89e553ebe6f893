/*
 * Guards a busy flag and the current version with one mutex, and compares version strings number
 * by number. A caller that gets true from begin must call finish, or later calls to begin keep
 * failing; a caller that gets false must not, as that would release someone else's turn.
 */
#include "UpdateAdmission.h"

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lumeno {

namespace {

// The pieces between dots that read as decimal integers; the others are dropped.
std::vector<std::int64_t> numbers(const std::string& version) {
    std::vector<std::int64_t> result;
    std::size_t start = 0;
    while (start <= version.size()) {
        auto end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        std::string_view piece(version.data() + start, end - start);
        bool plus = !piece.empty() && piece.front() == '+';
        if (plus) piece.remove_prefix(1);
        // One sign at most: from_chars takes a leading "-" itself, never a "+".
        if (!piece.empty() && !(plus && piece.front() == '-') && piece != "-") {
            std::int64_t value = 0;
            auto [last, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            // The whole piece must parse, so "1.2.3-beta" gives only 1 and 2, while "1.2.beta.4"
            // gives 1, 2 and 4.
            if (error == std::errc() && last == piece.data() + piece.size()) result.push_back(value);
        }
        start = end + 1;
    }
    return result;
}

}  // namespace

UpdateAdmission::UpdateAdmission(std::string currentVersion) : version_(std::move(currentVersion)) {}

bool UpdateAdmission::begin() {
    std::lock_guard guard(lock_);
    if (busy_) return false;
    busy_ = true;
    return true;
}

void UpdateAdmission::finish() {
    std::lock_guard guard(lock_);
    busy_ = false;
}

bool UpdateAdmission::isNewer(const std::string& candidate) const {
    std::lock_guard guard(lock_);
    auto offered = numbers(candidate);
    auto current = numbers(version_);
    if (offered.size() != 3 || current.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        // The first difference decides, compared as numbers: 1.10.0 is newer than 1.9.9.
        if (offered[i] != current[i]) return offered[i] > current[i];
    }
    return false;
}

void UpdateAdmission::installed(const std::string& version) {
    std::lock_guard guard(lock_);
    // Moving the current version forward stops the same release from being offered again before
    // the restart.
    version_ = version;
    staged_ = version;
}

std::optional<std::string> UpdateAdmission::stagedVersion() const {
    std::lock_guard guard(lock_);
    return staged_;
}

}  // namespace lumeno
