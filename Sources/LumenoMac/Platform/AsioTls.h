#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace lumeno::AsioTls {

using Stream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context: TLS 1.2 or later, the peer verified against the system's trust store and, when
// given, `caFile` (a file that cannot be read adds nothing). Shared while in use: asking again with the
// same `caFile` gives the same context, trust store read once.
std::shared_ptr<boost::asio::ssl::context> clientContext(const std::optional<std::string>& caFile);

// The peer must name `host`; a name (not an address) is also sent as the server name. `rejected` runs
// on the loop when the chain or the name is refused, before the handshake fails.
void expectHost(Stream& stream, const std::string& host, std::function<void()> rejected);

}  // namespace lumeno::AsioTls
