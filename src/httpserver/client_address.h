// Who sent a request: the client's address and whether it reached us over TLS,
// seen through the reverse proxies the configuration trusts. Every limit, lock
// and log line kept per client reads it from here. Internal to httpserver.
#pragma once

#include <span>
#include <string>

#include "http/request.h"

namespace kestrune::httpserver {

struct Client {
  std::string address;  // canonical IP text ("192.0.2.1", "2001:db8::1"); the peer's text if unreadable
  bool tls = false;
};

// The peer of `request` and whether it came over our own TLS, unless the peer is one of
// `trustedProxies` (addresses or CIDR ranges): then the rightmost X-Forwarded-For entry
// that is not a trusted proxy, and TLS when the first X-Forwarded-Proto value is "https"
// (our own TLS when there is none). A forwarded entry that is no address ends the walk
// at the trusted hop before it, so that a spoofed text never names a client.
Client clientOf(const http::Request& request, std::span<const std::string> trustedProxies);

}  // namespace kestrune::httpserver
