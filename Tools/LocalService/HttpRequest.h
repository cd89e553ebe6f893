#pragma once

#include <map>
#include <optional>
#include <string>

namespace lumeno {

// One HTTP request as the router sees it, independent of the socket it came from.
struct HttpRequest {
    std::string method;
    std::string target;                         // as sent, with the query
    std::string path;                           // without the query
    std::map<std::string, std::string> query;   // decoded query parameters
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    // The value of a header (name in lower case), or empty.
    std::string header(const std::string& lowerName) const;
    // The token of an "Authorization: Bearer …" header.
    std::optional<std::string> bearerToken() const;

    void setTarget(std::string value);
};

// Percent-decoding of query and form values ("+" is a space); nothing for a malformed escape.
std::optional<std::string> percentDecode(const std::string& text);
// "a=1&b=2" as a map; malformed pairs are skipped.
std::map<std::string, std::string> parseFormFields(const std::string& text);

}  // namespace lumeno
