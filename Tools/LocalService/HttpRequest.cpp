#include "HttpRequest.h"

namespace lumeno {

std::string HttpRequest::header(const std::string& lowerName) const {
    auto found = headers.find(lowerName);
    return found == headers.end() ? std::string() : found->second;
}

std::optional<std::string> HttpRequest::bearerToken() const {
    static const std::string prefix = "Bearer ";
    auto value = header("authorization");
    if (value.size() <= prefix.size() || value.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    return value.substr(prefix.size());
}

void HttpRequest::setTarget(std::string value) {
    target = std::move(value);
    auto mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string::npos ? std::map<std::string, std::string>{} : parseFormFields(target.substr(mark + 1));
}

std::optional<std::string> percentDecode(const std::string& text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::map<std::string, std::string> parseFormFields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        auto pair = text.substr(start, end - start);
        auto equals = pair.find('=');
        auto key = percentDecode(pair.substr(0, equals));
        auto value = percentDecode(equals == std::string::npos ? std::string() : pair.substr(equals + 1));
        if (key && value && !key->empty()) fields.emplace(*key, *value);
        start = end + 1;
    }
    return fields;
}

}  // namespace lumeno
