/*
 * Checks the exact text produced for numbers, strings, objects and both layouts. The lower-level
 * functions and the Writer append to a string owned by the caller, so each case starts with an
 * empty one. Objects held as values come out with sorted keys, while members written through
 * Writer calls stay in call order.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/parse.h"

namespace kestrune::json {
namespace {

TEST(JsonWrite, NumberForms) {
  struct Case {
    double number;
    const char* want;
  };
  // Plain digits are used from 0.000001 up to just below 1e21, and an exponent outside that range.
  // 9007199254740993 is 2^53 + 1, which no double holds, so the literal itself already rounds to
  // ...992. JSON has no infinity or NaN, hence null.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {-42, "-42"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.00000123, "0.00000123"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    writeNumber(out, c.number);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t\"\\/", R"("\b\f\n\r\t\"\\/")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xe2\x80\xa8 \xe2\x80\xa9", R"("\u2028 \u2029")"},
      {"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},            // cut-off sequence: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    writeString(out, c.text);
    EXPECT_EQ(out, c.want);
  }
}

// Long texts are scanned several bytes at a time: each escape, and each byte that
// only looks like one, is found wherever it stands in such a text.
TEST(JsonWrite, StringEscapesAnywhereInLongTexts) {
  struct Case {
    std::string special, want;
  };
  const Case cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {std::string(1, '\0'), R"(\u0000)"},
      {"\n", R"(\n)"},
      {"\x1f", R"(\u001f)"},
      {"\xff", R"(\ufffd)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      // Neighbours of the specials, written as they are.
      {" ", " "},
      {"!", "!"},
      {"$", "$"},
      {"'", "'"},
      {"=", "="},
      {"?", "?"},
      {"[", "["},
      {"]", "]"},
      {"\x7f", "\x7f"},
      {"\xc3\xbc", "\xc3\xbc"},
  };
  const std::string plain = "abcdefghijklmnopqrstuvwx";
  for (const Case& c : cases) {
    // The bound is inclusive, so the special also stands after the last letter: 25 places for 24
    // letters.
    for (size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(c.want + " at " + std::to_string(at));
      std::string out;
      writeString(out, plain.substr(0, at) + c.special + plain.substr(at));
      EXPECT_EQ(out, '"' + plain.substr(0, at) + c.want + plain.substr(at) + '"');
    }
  }
}

TEST(JsonWrite, ObjectMembersInByteOrder) {
  // Keys are compared as bytes: B (0x42) comes before a (0x61), "a" before the longer "ab", and ä,
  // which starts with 0xc3, last.
  Object o;
  o["b"] = 1;
  o["\xc3\xa4"] = 2;
  o["B"] = 3;
  o["a"] = Object{{"z", nullptr}, {"y", Array{}}};
  o["ab"] = true;
  EXPECT_EQ(write(o), R"({"B":3,"a":{"y":[],"z":null},"ab":true,"b":1,"ä":2})");
}

TEST(JsonWrite, IndentedLayout) {
  // The members are given out of order to show the sorting. Empty lists and objects stay on one
  // line even in the indented layout.
  const auto v = parse(R"({"list":[1,"two",{}],"empty":[],"obj":{"k":{"n":null}},"e":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v, Layout::Indented), R"({
  "e": {},
  "empty": [],
  "list": [
    1,
    "two",
    {}
  ],
  "obj": {
    "k": {
      "n": null
    }
  }
})");
  EXPECT_EQ(write(*v), R"({"e":{},"empty":[],"list":[1,"two",{}],"obj":{"k":{"n":null}}})");
}

TEST(JsonWrite, WriterKeepsTheCallersMemberOrder) {
  std::string out;
  Writer w(out, Layout::Indented);
  w.beginObject();
  w.key("ok");
  w.boolean(true);
  w.key("count");
  // The lowest int64 is computed because 9223372036854775808 without its sign does not fit the
  // type.
  w.integer(-9223372036854775807 - 1);
  w.key("results");
  w.beginArray();
  // This object is passed as one value, so its keys are sorted and a precedes z, unlike the keys
  // written by hand around it.
  w.value(Object{{"z", 1.5}, {"a", "x"}});
  w.null();
  w.endArray();
  w.endObject();
  EXPECT_EQ(out, R"({
  "ok": true,
  "count": -9223372036854775808,
  "results": [
    {
      "a": "x",
      "z": 1.5
    },
    null
  ]
})");
}

}  // namespace
}  // namespace kestrune::json
