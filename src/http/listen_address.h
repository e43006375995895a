// Listen addresses in the "host:port" form: ":8080" for every interface,
// "127.0.0.1:0" or "[::1]:0" for any free port, host names and service names too.
// Internal to the engine; Server::listen is the interface.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "base/error.h"

namespace kestrune::http {

struct ListenEndpoint {
  boost::asio::ip::tcp::endpoint endpoint;
  bool everyInterface = false;  // no host given: the endpoint is the IPv6 wildcard
};

// The endpoint to bind for `address`; a host name resolves to its first IPv4
// address, else its first address. Errors read "address X: missing port in address".
base::Result<ListenEndpoint> resolveListenAddress(boost::asio::io_context& context, std::string_view address);

}  // namespace kestrune::http
