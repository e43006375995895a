/*
 * Tests the JSON parser on its own and together with the writer. Numbers are compared by their
 * bits, strings by their decoded bytes, and errors by their full text, including the offset. Where
 * a whole value matters, it is written out again and compared as text, so those tests depend on
 * the writer as well. The strict parse() rejects anything after the value, while parseFirst()
 * stops at its end.
 */
#include "json/parse.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <string>

#include "json/write.h"

namespace kestrune::json {
namespace {

// Builds balanced empty arrays: depth 2 gives [[]].
std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, HoldsEveryNumberAsDouble) {
  // The two large numbers are 2^64 and 2^64 - 1, one just beyond and one just within an unsigned
  // 64-bit integer. Neither may come back as an integer kind.
  const auto v = parse(R"({"i":5,"neg":-7,"big":18446744073709551616,"u":18446744073709551615,"f":1.5})");
  ASSERT_TRUE(v) << v.error().text();
  for (const auto& member : v->get_object()) {
    SCOPED_TRACE(std::string(member.key()));
    EXPECT_TRUE(member.value().is_double());
  }
  EXPECT_EQ(v->at("i").get_double(), 5);
  EXPECT_EQ(v->at("neg").get_double(), -7);
  // A double cannot hold 2^64 - 1. The literal here rounds to 2^64, and the parser must do the
  // same.
  EXPECT_EQ(v->at("u").get_double(), 18446744073709551615.0);
}

TEST(JsonParse, ReadsDoublesCorrectlyRounded) {
  struct Case {
    const char* text;
    double want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one, 2^53. The
  // largest, smallest normal and smallest subnormal doubles mark the ends of the range.
  const Case cases[] = {
      {"0.1", 0.1},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},
      {"5e-324", std::numeric_limits<double>::denorm_min()},
      {"1e-400", 0.0},  // below the smallest double: zero, not an error
      {"9007199254740993", 9007199254740992.0},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // halfway, to even
      {"7.038531e-26", 7.038531e-26},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parse(c.text);
    ASSERT_TRUE(v) << v.error().text();
    // Comparing bits is stricter than ==, which takes 0.0 and -0.0 for equal.
    EXPECT_EQ(std::bit_cast<uint64_t>(v->get_double()), std::bit_cast<uint64_t>(c.want));
  }
  // Negative zero keeps its sign, also when written as an integer, which is how
  // the writer writes it.
  for (const char* text : {"-0.0", "-0", "-0e5"}) {
    SCOPED_TRACE(text);
    const auto negativeZero = parse(text);
    ASSERT_TRUE(negativeZero);
    EXPECT_TRUE(std::signbit(negativeZero->get_double()));
    EXPECT_EQ(write(*negativeZero), "-0");
  }
}

TEST(JsonParse, WrittenDoublesReadBackBitForBit) {
  // A fixed seed gives the same numbers on each run, so a failure can be repeated.
  std::mt19937_64 bits(20240501);
  for (int i = 0; i < 20000; ++i) {
    const double d = std::bit_cast<double>(bits());
    // JSON has no form for infinities and NaN. They take up one exponent in 2048, so about 10 of
    // the 20000 patterns are skipped.
    if (!std::isfinite(d)) continue;
    std::string text;
    writeNumber(text, d);
    const auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().text();
    ASSERT_EQ(std::bit_cast<uint64_t>(v->get_double()), std::bit_cast<uint64_t>(d)) << text;
  }
}

TEST(JsonParse, DecodesEscapesInStringsAndKeys) {
  const auto v = parse(R"({"k\"ey\u00fc":"a\"b\\c\/\n\u00fc\ud83d\ude00","plain":"x"})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->at("k\"ey\xc3\xbc").get_string(), "a\"b\\c/\n\xc3\xbc\xf0\x9f\x98\x80");
  EXPECT_EQ(v->at("plain").get_string(), "x");
}

TEST(JsonParse, LaterDuplicateWins) {
  const auto v = parse(R"({"a":1,"b":2,"a":{"x":true}})");
  ASSERT_TRUE(v);
  // The repeated key replaces the earlier member, even with a value of another type, and adds
  // none: three members are written and two remain.
  EXPECT_EQ(v->get_object().size(), 2u);
  EXPECT_TRUE(v->at("a").at("x").get_bool());
}

TEST(JsonParse, ReplacesInvalidUTF8InStringsAndKeys) {
  // The byte c3 announces a second byte, but 28 is a plain parenthesis. Just the c3 is replaced by
  // U+FFFD (ef bf bd) and the parenthesis stays.
  const auto v = parse("{\"k\xff\":\"a\xc3\x28z\",\"ok\":\"\xe2\x82\xac\"}");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->at("k\xef\xbf\xbd").get_string(), "a\xef\xbf\xbd(z");
  EXPECT_EQ(v->at("ok").get_string(), "\xe2\x82\xac");
  // A long string is handed over in pieces; the repair must see it whole.
  const std::string longText = std::string(100000, 'x') + "\xe2\x82" + std::string(100000, 'y');
  const auto big = parse("\"" + longText + "\"");
  ASSERT_TRUE(big);
  // e2 82 is the start of a three-byte character that never ends. Each of the two bytes gets a
  // replacement of its own.
  EXPECT_EQ(big->get_string(),
            std::string(100000, 'x') + "\xef\xbf\xbd\xef\xbf\xbd" + std::string(100000, 'y'));
}

TEST(JsonParse, ReportsErrorsWithOffset) {
  struct Case {
    std::string text, error;
  };
  // For incomplete input the offset is the length of the text; for a syntax error it is the
  // offending character, as the bracket at 3 in [1,]. A number out of range is reported at its
  // end. The last offset is that of the first bracket too many, so it changes with kMaxDepth.
  const Case cases[] = {
      {"", "json: incomplete JSON at offset 0"},
      {"  ", "json: incomplete JSON at offset 2"},
      {"[1,2", "json: incomplete JSON at offset 4"},
      {"[1,]", "json: syntax error at offset 3"},
      {"{\"a\" 1}", "json: syntax error at offset 5"},
      {"1 2", "json: extra data at offset 2"},
      {"nul", "json: incomplete JSON at offset 3"},
      {"[1e400]", "json: number 1e400 is out of range at offset 6"},
      {"-1e999", "json: number -1e999 is out of range at offset 6"},
      {nested(kMaxDepth + 1), "json: too deep at offset 10000"},
  };
  for (const Case& c : cases) {
    // Cuts the trace short, since the last case is thousands of brackets long.
    SCOPED_TRACE(c.text.substr(0, 20));
    const auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), c.error);
    EXPECT_EQ(v.error().kind(), base::ErrorKind::InvalidInput);
  }
}

TEST(JsonParse, AcceptsDeepNestingUpToTheLimit) {
  const std::string text = nested(kMaxDepth);
  const auto v = parse(text);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(write(*v), text);
  std::string objects;
  for (size_t i = 0; i < kMaxDepth; ++i) objects += "{\"a\":";
  // The innermost 1 lies inside kMaxDepth objects and is still accepted, so a plain value does not
  // count as a level.
  objects += "1" + std::string(kMaxDepth, '}');
  const auto o = parse(objects);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(write(*o), objects);
}

TEST(JsonParse, FirstValueIgnoresTheRest) {
  struct Case {
    std::string text, want;
  };
  // A number ends at the first character that cannot continue it, so 123abc gives 123. White space
  // before the value is skipped.
  const Case cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"123abc", "123"},
      {"null{", "null"},
      {" \n[true]  [false]", "[true]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = parseFirst(c.text);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(write(*v), c.want);
  }
  // There must be one complete value at the start: nothing, an object cut short and a stray
  // bracket are errors.
  EXPECT_FALSE(parseFirst(""));
  EXPECT_FALSE(parseFirst("{\"a\":"));
  EXPECT_FALSE(parseFirst("]"));
}

}  // namespace
}  // namespace kestrune::json
