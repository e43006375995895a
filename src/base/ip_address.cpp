#include "base/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "base/numbers.h"

namespace kestrune::base {
namespace {

constexpr int kV4Bits = 32;
constexpr int kV6Bits = 128;
// IPv4-mapped IPv6 addresses begin with ten zero bytes and two 0xff.
constexpr int kMappedPrefixBytes = 12;
constexpr int kMappedPrefixBits = kMappedPrefixBytes * 8;

bool isMapped(const std::array<uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

}  // namespace

std::optional<IPAddress> parseIPAddress(std::string_view text) {
  // inet_pton reads a NUL-terminated text, and no address is longer than this.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IPAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
  if (isMapped(address.bytes)) {
    std::copy_n(address.bytes.begin() + kMappedPrefixBytes, 4, address.bytes.begin());
    std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
    address.v4 = true;
  }
  return address;
}

std::string formatIPAddress(const IPAddress& address) {
  if (address.v4) {
    // Dotted decimal as inet_ntop writes it, without its detour through sprintf: every
    // ingress request names its sender this way.
    std::string text;
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      char digits[3];
      text.append(digits, std::to_chars(std::begin(digits), std::end(digits), address.bytes[i]).ptr);
    }
    return text;
  }
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  return text;
}

bool IPRange::contains(const IPAddress& address) const {
  if (address.v4 != network.v4) return false;
  for (int bit = 0; bit < prefixBits; bit += 8) {
    const int bits = std::min(8, prefixBits - bit);
    const auto mask = static_cast<uint8_t>(0xff << (8 - bits));
    if ((address.bytes[bit / 8] & mask) != network.bytes[bit / 8]) return false;
  }
  return true;
}

std::optional<IPRange> parseIPRange(std::string_view text) {
  const size_t slash = text.find('/');
  const bool mappedText = text.substr(0, slash).find(':') != std::string_view::npos;
  std::optional<IPAddress> address = parseIPAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  int bits = address->v4 ? kV4Bits : kV6Bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    // Digits only: no sign, no blanks, no leading zeros beyond a lone 0.
    if (digits.empty() || digits.size() > 3 ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > 1 && digits[0] == '0')) {
      return std::nullopt;
    }
    bits = static_cast<int>(parseInt64(digits).value);
    // A mapped range written in IPv6 counts its prefix over the IPv6 bits.
    if (address->v4 && mappedText) {
      if (bits < kMappedPrefixBits || bits > kV6Bits) return std::nullopt;
      bits -= kMappedPrefixBits;
    }
    if (bits > (address->v4 ? kV4Bits : kV6Bits)) return std::nullopt;
  }
  IPRange range{*address, bits};
  for (int bit = 0; bit < kV6Bits; bit += 8) {
    const int kept = std::clamp(bits - bit, 0, 8);
    range.network.bytes[bit / 8] &= static_cast<uint8_t>(0xff00 >> kept);
  }
  return range;
}

}  // namespace kestrune::base
