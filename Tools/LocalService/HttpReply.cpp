#include "HttpReply.h"

#include "Json.h"

namespace lumeno {

HttpReply HttpReply::json(unsigned status, const nlohmann::json& value) {
    return raw(status, Json::compact(value), "application/json");
}

HttpReply HttpReply::error(unsigned status, std::string message, std::string code) {
    return json(status, {{"error", std::move(message)}, {"code", std::move(code)}});
}

HttpReply HttpReply::html(unsigned status, std::string page) {
    return raw(status, std::move(page), "text/html; charset=utf-8");
}

HttpReply HttpReply::raw(unsigned status, std::string body, std::string contentType) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

}  // namespace lumeno
