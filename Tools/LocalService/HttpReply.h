#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumeno {

// One HTTP answer: status, body and the headers beyond the usual ones.
struct HttpReply {
    unsigned status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;

    static HttpReply json(unsigned status, const nlohmann::json& value);
    // {"error": message, "code": code}: the shape the client turns into its error text and code.
    static HttpReply error(unsigned status, std::string message, std::string code);
    static HttpReply html(unsigned status, std::string page);
    static HttpReply raw(unsigned status, std::string body, std::string contentType);
};

}  // namespace lumeno
