/*
 * Checks how clientOf derives the client's address and the TLS flag from the peer, the forwarded
 * headers and a list of trusted proxies. One test runs a table of requests against a fixed proxy
 * list, building a new request for each row so that no header carries over. The other passes an
 * empty list and expects the forwarded headers to count for nothing. Both call clientOf directly,
 * without a server or a socket.
 */
#include "httpserver/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::httpserver {
namespace {

TEST(ClientOf, BelievesForwardedHeadersOnlyFromTrustedProxies) {
  const std::vector<std::string> proxies = {"127.0.0.1", "10.0.0.0/8", "fd00::/8"};
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string> forwardedFor;  // one header per entry
    const char* proto;                      // nullptr: no header
    std::string wantAddress;
    bool wantTLS;
    // The default lets rows leave the field out; only the last rows of the table set it.
    bool ownTLS = false;  // the request came over the server's own TLS
  };
  const Case cases[] = {
      {"no headers", "192.0.2.5:4000", {}, nullptr, "192.0.2.5", false},
      {"spoofed by an untrusted peer", "192.0.2.5:4000", {"198.51.100.1"}, "https", "192.0.2.5", false},
      {"IPv6 peer", "[2001:db8::7]:4000", {"198.51.100.1"}, nullptr, "2001:db8::7", false},
      {"mapped IPv4 peer", "[::ffff:192.0.2.5]:4000", {}, nullptr, "192.0.2.5", false},
      {"trusted proxy names the client", "127.0.0.1:5000", {"198.51.100.1"}, "https", "198.51.100.1", true},
      {"trusted proxy without headers", "127.0.0.1:5000", {}, nullptr, "127.0.0.1", false},
      {"the rightmost untrusted entry wins",
       "10.0.0.2:5000",
       {"203.0.113.9, 198.51.100.1, 10.0.0.3"},
       "http",
       "198.51.100.1",
       false},
      {"entries of several headers in order",
       "10.0.0.2:5000",
       {"203.0.113.9", "198.51.100.1"},
       nullptr,
       "198.51.100.1",
       false},
      {"every entry trusted: the leftmost",
       "10.0.0.2:5000",
       {"10.0.0.9, 10.0.0.3"},
       nullptr,
       "10.0.0.9",
       false},
      {"a garbled entry stops at the hop before it",
       "10.0.0.2:5000",
       {"198.51.100.1, evil, 10.0.0.3"},
       nullptr,
       "10.0.0.3",
       false},
      {"garbage right away leaves the peer", "127.0.0.1:5000", {"<script>"}, nullptr, "127.0.0.1", false},
      {"entries with ports and brackets",
       "10.0.0.2:5000",
       {"[2001:db8::1]:443, 198.51.100.1:80"},
       nullptr,
       "198.51.100.1",
       false},
      {"bracketed IPv6 entry", "10.0.0.2:5000", {"[2001:db8::1]"}, nullptr, "2001:db8::1", false},
      {"IPv6 proxy range", "[fd00::1]:5000", {"2001:db8::1"}, "HTTPS", "2001:db8::1", true},
      {"first proto value", "127.0.0.1:5000", {"198.51.100.1"}, "https, http", "198.51.100.1", true},
      {"proto other than https", "127.0.0.1:5000", {"198.51.100.1"}, "wss", "198.51.100.1", false},
      {"own TLS, proto of an untrusted peer ignored", "192.0.2.5:4000", {}, "http", "192.0.2.5", true, true},
      {"own TLS under a trusted proxy naming no proto",
       "127.0.0.1:5000",
       {"198.51.100.1"},
       nullptr,
       "198.51.100.1",
       true,
       true},
      {"a trusted proxy's proto tells the browser's side",
       "127.0.0.1:5000",
       {"198.51.100.1"},
       "http",
       "198.51.100.1",
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    // The peer comes with its port, and with brackets for IPv6, while the expected address has
    // neither.
    request.remoteAddress = c.peer;
    request.tls = c.ownTLS;
    // Added one by one to keep their order: an entry in a later header counts as further right
    // than those in earlier ones.
    for (const std::string& value : c.forwardedFor) request.headers.add("X-Forwarded-For", value);
    // Leaving the header out differs from sending "http": without it the server's own TLS state
    // stands, whereas "http" from a trusted proxy turns the flag off even when ownTLS is true.
    if (c.proto != nullptr) request.headers.add("X-Forwarded-Proto", c.proto);
    const Client client = clientOf(request, proxies);
    EXPECT_EQ(client.address, c.wantAddress);
    EXPECT_EQ(client.tls, c.wantTLS);
  }
}

TEST(ClientOf, TrustsNoOneByDefault) {
  http::Request request;
  request.remoteAddress = "127.0.0.1:5000";
  request.headers.add("X-Forwarded-For", "198.51.100.1");
  request.headers.add("X-Forwarded-Proto", "https");
  const Client client = clientOf(request, {});
  EXPECT_EQ(client.address, "127.0.0.1");
  EXPECT_FALSE(client.tls);
}

}  // namespace
}  // namespace kestrune::httpserver
