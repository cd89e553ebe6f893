#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace lumeno {

// Admits one update check or install at a time and remembers the version installed on disk during
// this run. Shared by the network callbacks, the install worker and the main thread.
class UpdateAdmission {
public:
    explicit UpdateAdmission(std::string currentVersion);

    // True (and busy) when nothing else was in progress.
    bool begin();
    void finish();

    // Whether `candidate` is a later three-number version than the current one.
    bool isNewer(const std::string& candidate) const;

    // The install of `version` succeeded: later manifests are compared with it.
    void installed(const std::string& version);
    std::optional<std::string> stagedVersion() const;

private:
    mutable std::mutex lock_;
    bool busy_ = false;
    std::string version_;
    std::optional<std::string> staged_;
};

}  // namespace lumeno
