/*
 * Carries failures as a domain, a code and a map of typed values that may nest further errors.
 * Lookups return pointers into the error itself, null when the key is absent or its value has
 * another type, so they last only as long as the unchanged error.
 */
#include "Error.h"

namespace lumeno {

UserInfoValue::UserInfoValue(std::string text) : value_(std::move(text)) {}
UserInfoValue::UserInfoValue(const char* text) : value_(std::string(text)) {}
// The nested error is copied to the heap as const, so copies of this value share one immutable
// object.
UserInfoValue::UserInfoValue(const Error& error) : value_(std::make_shared<const Error>(error)) {}
UserInfoValue::UserInfoValue(nlohmann::json value) {
    // A JSON string is kept as a string, so lookups by type do not depend on how it arrived.
    if (value.is_string()) {
        value_ = value.get<std::string>();
    } else {
        value_ = std::move(value);
    }
}

const std::string* UserInfoValue::string() const { return std::get_if<std::string>(&value_); }

const Error* UserInfoValue::error() const {
    auto p = std::get_if<std::shared_ptr<const Error>>(&value_);
    return p ? p->get() : nullptr;
}

const nlohmann::json* UserInfoValue::json() const { return std::get_if<nlohmann::json>(&value_); }

bool UserInfoValue::operator==(const UserInfoValue& other) const {
    // With equal indexes the other side holds the same alternative, so the dereferences below
    // never meet null.
    if (value_.index() != other.value_.index()) return false;
    // Nested errors compare by content, recursively, not by pointer.
    if (auto e = error()) return *e == *other.error();
    if (auto s = string()) return *s == *other.string();
    return *json() == *other.json();
}

Error::Error(std::string domain, std::int64_t code, UserInfo userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

Error Error::make(std::string domain, std::int64_t code, std::string message, UserInfo extra) {
    // The message replaces any description already in `extra`.
    extra.insert_or_assign(localizedDescriptionKey, UserInfoValue(std::move(message)));
    return Error(std::move(domain), code, std::move(extra));
}

std::string Error::localizedDescription() const {
    // A description stored as something other than a string also falls through to the generic
    // text.
    if (auto text = string(localizedDescriptionKey)) return *text;
    return "The operation couldn\u2019t be completed. (" + domain_ + " error " + std::to_string(code_) + ".)";
}

const std::string* Error::string(const std::string& key) const {
    auto it = userInfo_.find(key);
    return it == userInfo_.end() ? nullptr : it->second.string();
}

const Error* Error::underlying() const {
    auto it = userInfo_.find(underlyingErrorKey);
    return it == userInfo_.end() ? nullptr : it->second.error();
}

bool Error::operator==(const Error& other) const {
    return domain_ == other.domain_ && code_ == other.code_ && userInfo_ == other.userInfo_;
}

}  // namespace lumeno
