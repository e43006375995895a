/*
 * Converts between bytes and Base64 text, three bytes to four symbols of six bits each. The
 * encoder handles whole groups first and then a rest of one or two bytes. The decoder settles
 * length and padding first, then feeds symbols through a lookup table into a bit accumulator. Both
 * directions derive from the same two symbol strings, so they cannot disagree.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kestrune::base {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view symbols(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::Standard ? kStandard : kURL;
}

constexpr int8_t kInvalid = -1;

std::array<int8_t, 256> decodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // Without the cast, a plain char may be negative and index outside the table.
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}

// Each table is built once, on the first call; the language makes that initialisation thread-safe.
const std::array<int8_t, 256>& tableFor(Base64Alphabet alphabet) {
  static const auto standard = decodeTable(kStandard);
  static const auto url = decodeTable(kURL);
  return alphabet == Base64Alphabet::Standard ? standard : url;
}

Error illegalData(size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset), ErrorKind::InvalidInput);
}

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view sym = symbols(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += sym[v >> 18 & 63];
    out += sym[v >> 12 & 63];
    out += sym[v >> 6 & 63];
    out += sym[v & 63];
  }
  // One left byte needs two symbols, two need three. "M" (0x4D) gives indexes 19 and 16, so "TQ",
  // or "TQ==" when padded.
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out += sym[v >> 18 & 63];
  out += sym[v >> 12 & 63];
  if (rest == 2) out += sym[v >> 6 & 63];
  if (padding == Base64Padding::Padded) out.append(rest == 2 ? 1 : 2, '=');
  return out;
}

Result<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet, Base64Padding padding) {
  size_t dataLength = text.size();
  if (padding == Base64Padding::Padded) {
    // Reports where the incomplete group starts: offset 4 for a length of 6.
    if (text.size() % 4 != 0) return fail(illegalData(text.size() / 4 * 4));
    // Strips at most two signs; a third stays in the data and fails the table lookup.
    while (dataLength > 0 && text.size() - dataLength < 2 && text[dataLength - 1] == '=') {
      --dataLength;
    }
  }
  // A lone last symbol carries six bits, too few for a byte.
  if (dataLength % 4 == 1) return fail(illegalData(dataLength - 1));

  const auto& table = tableFor(alphabet);
  std::string out;
  out.reserve(dataLength * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < dataLength; ++i) {
    const int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return fail(illegalData(i));
    // Old bits fall off the top harmlessly: at most 12 are pending at a time.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // Leftover bits must be zero, otherwise two different texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail(illegalData(dataLength - 1));
  return out;
}

}  // namespace kestrune::base
