#include "http/listen_address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <string>

namespace kestrune::http {
namespace {

using tcp = boost::asio::ip::tcp;

// Both parts are views into the address and must not outlive it.
struct HostPort {
  std::string_view host;
  std::string_view port;
};

base::Result<HostPort> splitHostPort(std::string_view address) {
  auto failure = [&](std::string_view why) {
    return base::fail("address " + std::string(address) + ": " + std::string(why),
                      base::ErrorKind::InvalidInput);
  };
  HostPort out;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return failure("missing ']' in address");
    out.host = address.substr(1, close - 1);
    const std::string_view after = address.substr(close + 1);
    if (after.empty()) return failure("missing port in address");
    if (after[0] != ':') return failure("unexpected ']' in address");
    out.port = after.substr(1);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return failure("missing port in address");
    out.host = address.substr(0, colon);
    // An IPv6 host needs brackets: "[::1]:80" splits into "::1" and "80", while "::1:80" is
    // refused.
    if (out.host.find(':') != std::string_view::npos) return failure("too many colons in address");
    out.port = address.substr(colon + 1);
  }
  return out;
}

}  // namespace

base::Result<ListenEndpoint> resolveListenAddress(boost::asio::io_context& context,
                                                  std::string_view address) {
  const auto parts = splitHostPort(address);
  if (!parts) return base::fail(parts.error());
  // Port 0 lets the system choose a free port when the socket is bound.
  const std::string port = parts->port.empty() ? "0" : std::string(parts->port);
  const bool numeric = std::all_of(port.begin(), port.end(),
                                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // The length is tested first so that std::stoul never meets a number too large for it; 70000
  // passes that test and fails the second.
  if (numeric && (port.size() > 5 || std::stoul(port) > 65535)) {
    return base::fail("address " + std::string(address) + ": invalid port", base::ErrorKind::InvalidInput);
  }
  if (parts->host.empty() && numeric) {
    return ListenEndpoint{tcp::endpoint(tcp::v6(), static_cast<unsigned short>(std::stoul(port))), true};
  }

  tcp::resolver resolver(context);
  boost::system::error_code ec;
  auto flags = tcp::resolver::passive;
  if (numeric) flags |= tcp::resolver::numeric_service;
  const auto results = resolver.resolve(std::string(parts->host), port, flags, ec);
  if (ec || results.empty()) {
    // Without a host, the service name is what could not be found.
    return base::fail("lookup " + std::string(parts->host.empty() ? parts->port : parts->host) + ": " +
                          (ec ? ec.message() : std::string("no such host")),
                      base::ErrorKind::NotFound);
  }
  const auto v4 = std::find_if(results.begin(), results.end(),
                               [](const auto& entry) { return entry.endpoint().address().is_v4(); });
  const tcp::endpoint endpoint = (v4 != results.end() ? *v4 : *results.begin()).endpoint();
  // For ":http" the lookup only supplies the port; the address is the IPv6 wildcard, as for a
  // numeric port.
  if (parts->host.empty()) return ListenEndpoint{tcp::endpoint(tcp::v6(), endpoint.port()), true};
  return ListenEndpoint{endpoint, false};
}

}  // namespace kestrune::http
