/*
 * Checks parseInt64 on whole texts: signs, leading zeros, both ends of the 64-bit range and
 * malformed input.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::base {
namespace {

TEST(Numbers, ParseInt64) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t value;
    bool ok;
  };
  const Case cases[] = {
      {"150000", 150000, true},
      {"+42", 42, true},
      {"-7", -7, true},
      {"007", 7, true},
      {"9223372036854775807", kMax, true},
      {"-9223372036854775808", kMin, true},
      {"9223372036854775808", kMax, false},  // one past the limit saturates
      {"-9223372036854775809", kMin, false},
      {"123456789012345678901234567890", kMax, false},
      {"", 0, false},
      {"+", 0, false},
      {"+-5", 0, false},
      {"--5", 0, false},
      {" 5", 0, false},
      {"5 ", 0, false},
      {"1_000", 0, false},
      {"0x10", 0, false},
      {"1.5", 0, false},
      {"99999999999999999999x", 0, false},  // a syntax error wins over the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedInt parsed = parseInt64(c.text);
    // The value is fixed even when ok is false: 0 for a syntax error, the nearest limit for a
    // number out of range. 9223372036854775808 gives kMax, whereas 99999999999999999999x gives 0,
    // so the text must be read to its end before the result is settled.
    EXPECT_EQ(parsed.value, c.value);
    EXPECT_EQ(parsed.ok, c.ok);
  }
}

}  // namespace
}  // namespace kestrune::base
