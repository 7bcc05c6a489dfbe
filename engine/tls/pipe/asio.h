// The Asio headers of the pipe, in the order Boost 1.74 needs with GCC 12
// (<utility> first), and the names the pipe's files use.
#pragma once

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

namespace tervane::pipe {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;
using boost::system::error_code;
}  // namespace tervane::pipe
