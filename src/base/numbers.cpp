/*
 * Strips at most one sign, reads the digits as an unsigned magnitude and only then applies the
 * sign and the int64 limits; parsePositiveInt64 filters that result.
 */
#include "base/numbers.h"

#include <charconv>
#include <limits>

namespace kestrune::base {

ParsedInt parseInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Reading into an unsigned value lets no second sign through.
  if (ec == std::errc::invalid_argument || end != text.data() + text.size()) return {};
  constexpr uint64_t kMaxPositive = std::numeric_limits<int64_t>::max();
  if (ec == std::errc::result_out_of_range || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(), false};
  }
  // Negating in unsigned arithmetic covers the lowest value too: for "-9223372036854775808" the
  // magnitude is 2^63, 0 - 2^63 wraps to 2^63 again, and the cast gives the int64 minimum.
  const int64_t value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return {value, true};
}

std::optional<int64_t> parsePositiveInt64(std::string_view text) {
  const ParsedInt n = parseInt64(text);
  if (!n.ok || n.value < 1) return std::nullopt;
  return n.value;
}

}  // namespace kestrune::base
