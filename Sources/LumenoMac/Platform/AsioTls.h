#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace lumeno::AsioTls {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context: TLS 1.2 or later, the peer verified against the system's trust store and, when
// given, `caFile` (a file that cannot be read adds nothing). Shared while in use: asking again with the
// same `caFile` gives the same context, trust store read once.
std::shared_ptr<boost::asio::ssl::context> clientContext(const std::optional<std::string>& caFile);

using Verifier = std::function<bool(bool, boost::asio::ssl::verify_context&)>;
// Sends `host` as the server name when it is a name, not an address.
void nameServer(SSL* connection, const std::string& host);
// Trusts a chain the context trusts that names `host`; runs `rejected` on refusing one.
Verifier hostVerifier(const std::string& host, std::function<void()> rejected);

// The peer must name `host`; a name (not an address) is also sent as the server name. `rejected` runs
// on the loop when the chain or the name is refused, before the handshake fails.
template <typename TlsStream>
void expectHost(TlsStream& stream, const std::string& host, std::function<void()> rejected) {
    nameServer(stream.native_handle(), host);
    stream.set_verify_callback(hostVerifier(host, std::move(rejected)));
}

}  // namespace lumeno::AsioTls
