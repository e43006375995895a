#include "httpserver/client_address.h"

#include <algorithm>
#include <optional>
#include <ranges>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "base/strings.h"
#include "http/headers.h"

namespace kestrune::httpserver {
namespace {

// The address of "ADDRESS", "ADDRESS:PORT", "[ADDRESS]" or "[ADDRESS]:PORT".
std::optional<base::IPAddress> hostAddress(std::string_view text) {
  if (auto plain = base::parseIPAddress(text)) return plain;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return base::parseIPAddress(text.substr(1, close - 1));
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return base::parseIPAddress(text.substr(0, colon));
}

bool trusted(const base::IPAddress& address, const std::vector<base::IPRange>& proxies) {
  return std::ranges::any_of(proxies, [&](const base::IPRange& range) { return range.contains(address); });
}

// Every X-Forwarded-For entry in the order the proxies appended them.
std::vector<std::string_view> forwardedFor(const http::Request& request) {
  std::vector<std::string_view> entries;
  for (const std::string_view value : request.headers.values("X-Forwarded-For")) {
    for (const auto entry : std::views::split(value, ',')) {
      entries.push_back(base::trimASCIISpace(std::string_view(entry.begin(), entry.end())));
    }
  }
  return entries;
}

}  // namespace

Client clientOf(const http::Request& request, std::span<const std::string> trustedProxies) {
  const std::optional<base::IPAddress> peer = hostAddress(request.remoteAddress);
  if (!peer) return {request.remoteAddress, request.tls};
  Client client{base::formatIPAddress(*peer), request.tls};
  if (trustedProxies.empty()) return client;

  std::vector<base::IPRange> proxies;
  for (const std::string& text : trustedProxies) {
    // Validation refuses what does not parse, so a miss here only ever trusts less.
    if (auto range = base::parseIPRange(text)) proxies.push_back(*range);
  }
  if (!trusted(*peer, proxies)) return client;

  const std::vector<std::string_view> hops = forwardedFor(request);
  for (const std::string_view entry : hops | std::views::reverse) {
    const std::optional<base::IPAddress> hop = hostAddress(entry);
    if (!hop) break;
    client.address = base::formatIPAddress(*hop);
    if (!trusted(*hop, proxies)) break;
  }
  // The browser's side of the proxy decides; a proxy that names none passes on our own.
  if (!request.headers.has("X-Forwarded-Proto")) return client;
  const std::string_view proto = request.header("X-Forwarded-Proto");
  client.tls = http::equalFold(base::trimASCIISpace(proto.substr(0, proto.find(','))), "https");
  return client;
}

}  // namespace kestrune::httpserver
