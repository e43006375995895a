// IP addresses and CIDR ranges in their text forms ("192.0.2.1", "2001:db8::/32"):
// parsing, the canonical text and range membership. An IPv4-mapped IPv6 address
// is the IPv4 address it maps, so that one client has one name.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::base {

struct IPAddress {
  std::array<uint8_t, 16> bytes{};  // the first four for IPv4
  bool v4 = false;

  bool operator==(const IPAddress&) const = default;
};

// A dotted-quad IPv4 or an RFC 4291 IPv6 address without brackets, port or zone.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// "192.0.2.1" or the shortest IPv6 form ("2001:db8::1").
std::string formatIPAddress(const IPAddress& address);

struct IPRange {
  IPAddress network;  // with the bits beyond the prefix cleared
  int prefixBits = 0;

  // Whether `address` is of the range's family and agrees with it in the prefix.
  bool contains(const IPAddress& address) const;
};

// "ADDRESS/BITS" (bits up to 32 or 128; bits beyond them in the address are
// ignored), or an address alone as the range of just that address.
std::optional<IPRange> parseIPRange(std::string_view text);

}  // namespace kestrune::base
