#pragma once

// A seam: Platform/FileUserDefaults in the application, MemoryDefaults (Controller/ControllerFakes) in tests.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumeno {

// Small per-user settings that outlive a run ("didShowConnectionGuide", …).
class UserDefaults {
public:
    virtual ~UserDefaults() = default;

    virtual std::optional<nlohmann::json> value(const std::string& key) const = 0;
    virtual void setValue(const std::string& key, const nlohmann::json& value) = 0;
    virtual void removeValue(const std::string& key) = 0;

    // False when missing or not a boolean.
    bool boolForKey(const std::string& key) const {
        const auto stored = value(key);
        return stored && stored->is_boolean() && stored->get<bool>();
    }
    void setBool(const std::string& key, bool flag) { setValue(key, flag); }
};

}  // namespace lumeno
