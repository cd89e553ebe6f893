/*
 * Keeps all values in one JSON object in memory, loaded once by the constructor and written out
 * whole after each change. Reads are served from memory and do not touch the disk again. One mutex
 * covers both the object and the writing, so saves follow the order of the changes.
 */
#include "Platform/FileUserDefaults.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "AtomicFile.h"
#include "BuildSettings.h"

namespace lumeno {

FileUserDefaults::FileUserDefaults(std::filesystem::path file, Log log) : file_(std::move(file)), log_(std::move(log)) {
    std::ifstream in(file_, std::ios::binary);
    // No file yet is the normal first start: values_ stays an empty object and nothing is logged.
    if (!in) return;
    std::ostringstream text;
    text << in.rdbuf();
    // With exceptions off, bad JSON gives a discarded value, which is not an object. An empty file
    // or a top-level array is therefore set aside too.
    auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Keep the unreadable file for inspection and start empty.
    auto aside = file_;
    aside += ".unreadable";
    std::error_code ignored;
    std::filesystem::rename(file_, aside, ignored);
    if (log_) log_("user defaults at " + file_.string() + " could not be read; set aside as " + aside.string());
}

std::filesystem::path FileUserDefaults::standardFile() {
    const char* home = std::getenv("HOME");
    const std::filesystem::path base = home && *home ? home : ".";
    return base / ".config" / build::applicationIdentifier / "defaults.json";
}

std::optional<nlohmann::json> FileUserDefaults::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return *found;
}

void FileUserDefaults::setValue(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lock(mutex_);
    values_[key] = value;
    save();
}

void FileUserDefaults::removeValue(const std::string& key) {
    std::lock_guard lock(mutex_);
    // An absent key changes nothing, so the file is not rewritten.
    if (values_.erase(key) == 0) return;
    save();
}

// The caller holds mutex_. log_ runs under it as well, so it must not call back into this object.
void FileUserDefaults::save() {
    // The value stays in memory for this run even when the disk refuses it.
    auto status = AtomicFile::ensureDirectory(file_.parent_path());
    if (status) status = AtomicFile::write(file_, values_.dump(2) + "\n", 0600);
    if (!status && log_) log_("user defaults not saved: " + status.error().localizedDescription());
}

}  // namespace lumeno
