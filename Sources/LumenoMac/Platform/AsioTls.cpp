#include "Platform/AsioTls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>

#include <openssl/ssl.h>

#include <map>
#include <mutex>

namespace lumeno::AsioTls {

namespace asio = boost::asio;

std::shared_ptr<asio::ssl::context> clientContext(const std::optional<std::string>& caFile) {
    // Each context holds its own copy of the system trust store, most of a megabyte: the clients of one
    // process that trust the same share one. Contexts are only read once made, from any thread.
    static std::mutex lock;
    static std::map<std::optional<std::string>, std::weak_ptr<asio::ssl::context>> made;
    std::lock_guard guard(lock);
    auto& slot = made[caFile];
    if (auto existing = slot.lock()) return existing;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ignored;
    context->set_default_verify_paths(ignored);
    if (caFile) context->load_verify_file(*caFile, ignored);
    context->set_verify_mode(asio::ssl::verify_peer);
    slot = context;
    return context;
}

void nameServer(SSL* connection, const std::string& host) {
    boost::system::error_code notAddress;
    (void)asio::ip::make_address(host, notAddress);
    if (notAddress) {
        // SSL_set_tlsext_host_name, without its C cast.
        SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    }
}

Verifier hostVerifier(const std::string& host, std::function<void()> rejected) {
    return [rejected = std::move(rejected), check = asio::ssl::host_name_verification(host)](
               bool preverified, asio::ssl::verify_context& context) mutable {
        const bool trusted = check(preverified, context);
        if (!trusted && rejected) rejected();
        return trusted;
    };
}

}  // namespace lumeno::AsioTls
