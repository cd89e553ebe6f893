#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "System/UserDefaults.h"

namespace lumeno {

// User defaults as one JSON object in a file of the user's own (folder 0700, file 0600), rewritten
// atomically at every change. A file that cannot be read as an object is set aside, not lost.
class FileUserDefaults final : public UserDefaults {
public:
    using Log = std::function<void(const std::string&)>;

    explicit FileUserDefaults(std::filesystem::path file, Log log = {});

    // HOME/.config/<application identifier>/defaults.json
    static std::filesystem::path standardFile();

    std::optional<nlohmann::json> value(const std::string& key) const override;
    void setValue(const std::string& key, const nlohmann::json& value) override;
    void removeValue(const std::string& key) override;

private:
    void save();

    const std::filesystem::path file_;
    const Log log_;
    mutable std::mutex mutex_;
    nlohmann::json values_ = nlohmann::json::object();
};

}  // namespace lumeno
