#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace lumeno {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

}  // namespace lumeno
