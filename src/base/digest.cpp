/*
 * Hashes a text with SHA-256 and writes each digest byte as two digits, high half first, so 0x0a
 * becomes "0a" and the length stays fixed.
 */
#include "base/digest.h"

#include <openssl/sha.h>

#include <array>

namespace kestrune::base {

std::string sha256Hex(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace kestrune::base
