/*
 * Checks how an ingress request's body becomes either a JSON object of members or plain text, and
 * how single members are then read. The table tests send a body with a content type through
 * decodeFlexible or decodeNtfy and hand the result to checkDecoded, which compares the error or
 * the object and text. Below them come the form parser and the percent-decoder that decodeFlexible
 * relies on for forms. The last tests cover the lenient readers, which answer with an empty text
 * or 0 where a member is missing or of the wrong kind.
 */
#include "httpserver/ingress_body.h"

#include <gtest/gtest.h>

#include "httpserver/ingress_members.h"
#include "httpserver/limits.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";

// The text must be a valid JSON object, as neither the parse nor the kind of value is checked
// first.
json::Object object(std::string_view text) {
  return json::parse(text).value().get_object();
}

struct BodyCase {
  const char* name;
  std::string_view contentType;
  std::string_view body;
  // A body kept as text expects "{}" here, and a row that expects an error leaves this empty.
  std::string_view object;  // expected members as JSON, for a decoded body
  std::string_view text;    // expected body text
  std::string_view error;   // a part of the expected error, or empty for success
};

// Being void, this helper can use ASSERT: a failure leaves the helper only, and the calling loop
// goes on with the next row.
void checkDecoded(const base::Result<DecodedBody>& got, const BodyCase& c) {
  // A row with an error never reaches the comparison of object and text, so those columns stay
  // empty there.
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The comparison is made on written JSON, so member order and number format count. The body
  // {"b":1,"a":"x","b":2.5} must come out as {"a":"x","b":2.5}: sorted by name, with the last
  // duplicate kept.
  EXPECT_EQ(json::write(json::Value(got->object)), c.object);
  EXPECT_EQ(got->text, c.text);
}

// An opening brace as the very first byte means JSON under any content type, and a parse failure
// after that is an error, not a fall back to text. Without the brace the content type decides.
TEST(DecodeFlexible, ChoosesJSONThenFormThenText) {
  // Duplicates differ by format: JSON keeps the last value, a form the first, so "a=1&a=2" gives
  // "1". An escape cut short by the end of the value stays as written ("b%4"), while one with two
  // wrong digits ("%zz") fails the whole body.
  const BodyCase cases[] = {
      {"json object", "application/json", R"({"b":1,"a":"x","b":2.5})", R"({"a":"x","b":2.5})", "", ""},
      {"brace decides under text/plain", "text/plain", R"({"a":true})", R"({"a":true})", "", ""},
      {"broken brace under text/plain", "text/plain", "{nope", "", "", "json: "},
      {"blank before brace is text", "text/plain", " {\"a\":1}", "{}", " {\"a\":1}", ""},
      {"content type is case-sensitive", "Application/JSON", "[1]", "{}", "[1]", ""},
      {"json content type with charset", "application/json; charset=utf-8", "null", "{}", "", ""},
      {"json array", "application/json", "[1,2]", "", "", "cannot unmarshal array"},
      {"json string", "application/json", R"("x")", "", "", "cannot unmarshal string"},
      {"content after the value", "application/json", R"({"a":1} {"b":2})", "", "", "json: "},
      {"empty json body", "application/json", "", "", "", "json: "},
      {"plain text keeps bytes", "text/plain", "Hall \xff 1", "{}", "Hall \xff 1", ""},
      {"no content type", "", "Fire", "{}", "Fire", ""},
      {"empty body", "", "", "{}", "", ""},
      {"form", kForm, "title=Fire+alarm&message=Hall%201&priority=3",
       R"({"message":"Hall 1","priority":"3","title":"Fire alarm"})", "", ""},
      {"form keeps the first value", kForm, "a=1&a=2&&b", R"({"a":"1","b":""})", "", ""},
      {"form semicolon is text", kForm, "a=1;b=2", R"({"a":"1;b=2"})", "", ""},
      {"form plus and escaped plus", kForm, "a=+%2B", R"({"a":" +"})", "", ""},
      {"form short escape at the end", kForm, "a=b%4", R"({"a":"b%4"})", "", ""},
      {"form bad escape", kForm, "a=1&b=%zz", "", "", R"(invalid URL escape "%zz": invalid syntax)"},
      {"form content type with charset", "application/x-www-form-urlencoded; charset=utf-8", "a=1",
       R"({"a":"1"})", "", ""},
      {"form beginning with a brace is json", kForm, "{a=1", "", "", "json: "},
      {"multipart, the media type in any letter case", "Multipart/Form-Data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--b--\r\n", R"({"a":"1"})", "", ""},
      {"multipart without its boundary", "multipart/form-data", "--b\r\n", "", "",
       "multipart: missing boundary"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkDecoded(decodeFlexible(makeRequest("POST", "/", c.body, {{"Content-Type", c.contentType}})), c);
  }
}

// The body "a=%zz" that fails as a form in decodeFlexible passes here unchanged, because ntfy
// messages are text unless the content type or the first byte says JSON.
TEST(DecodeNtfy, TreatsFormsAsText) {
  const BodyCase cases[] = {
      {"form is text", kForm, "a=%zz", "{}", "a=%zz", ""},
      {"multipart is text", "multipart/form-data", "--b--", "{}", "--b--", ""},
      {"json by content type", "application/json", R"({"a":1})", R"({"a":1})", "", ""},
      {"json by first byte", "", R"({"a":1} x)", "", "", "json: "},
      {"text", "text/plain", "Fire", "{}", "Fire", ""},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    checkDecoded(decodeNtfy(makeRequest("POST", "/", c.body, {{"Content-Type", c.contentType}})), c);
  }
}

TEST(DecodeFlexible, ReadsOnlyTheFirstMebibyte) {
  std::string body(limits::kIngressBodyLimit, 'a');
  // These four bytes lie past the limit and must vanish without an error; the text that comes back
  // has exactly the limit's length.
  body += "TAIL";
  auto text = decodeFlexible(makeRequest("POST", "/", body));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->text, std::string(limits::kIngressBodyLimit, 'a'));

  // A JSON object cut at the limit no longer parses.
  std::string json = R"({"message":")" + std::string(limits::kIngressBodyLimit, 'x') + R"("})";
  // Twelve bytes stand before the first x, so the cut falls among the x's and the closing quote
  // and brace are lost.
  EXPECT_FALSE(decodeFlexible(makeRequest("POST", "/", json)).has_value());
}

TEST(ParseForm, KeepsEveryValueAndFailsWhole) {
  // Empty pieces between ampersands are skipped, a name without "=" gets an empty value, and only
  // the first "=" splits, so "d=x=y" gives d the value "x=y". A piece may also have an empty name.
  auto parsed = parseForm("a=1&=empty&a=2&b&c=%41%4a&&d=x=y");
  ASSERT_TRUE(parsed.has_value());
  const http::Values want = {{"", {"empty"}}, {"a", {"1", "2"}}, {"b", {""}}, {"c", {"AJ"}}, {"d", {"x=y"}}};
  EXPECT_EQ(*parsed, want);
  // A failure in a name ends the parse as well; nothing partial comes back.
  auto failed = parseForm("a=1&%g1=2");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), R"(invalid URL escape "%g1": invalid syntax)");
}

TEST(QueryUnescape, DecodesBytesAndLeavesShortEscapes) {
  // The plus comes back as a plus: turning it into a space, as the form rows above expect, does
  // not happen in this function. The length 5 is given because the text contains a zero byte.
  EXPECT_EQ(queryUnescape("%e4%C3%bc%00+").value(), std::string("\xe4\xc3\xbc\0+", 5));
  EXPECT_EQ(queryUnescape("%").value(), "%");
  EXPECT_EQ(queryUnescape("100%").value(), "100%");
  EXPECT_EQ(queryUnescape("%4").value(), "%4");
  EXPECT_FALSE(queryUnescape("%4g").has_value());
  // The two characters after the first percent sign are "%4", which is not a hex number, so the
  // valid "%41" further on does not help.
  EXPECT_FALSE(queryUnescape("%%41").has_value());
}

// decodeFlexible reaches the percent-decoder only through its slot.
TEST(DecodeFlexible, GoesThroughTheReplaceableSlots) {
  const Unescaper saved = urlQueryUnescape;
  urlQueryUnescape = [](std::string_view text) -> base::Result<std::string> {
    return "[" + std::string(text) + "]";
  };
  auto decoded = decodeFlexible(makeRequest("POST", "/", "a=%zz", {{"Content-Type", kForm}}));
  // The slot outlives this test, so it is restored before the first ASSERT, which could otherwise
  // leave the replacement in place for later tests.
  urlQueryUnescape = saved;
  ASSERT_TRUE(decoded.has_value());
  // The brackets around both name and value show that each went through the slot, and "%zz" would
  // have failed in the real decoder.
  EXPECT_EQ(json::write(json::Value(decoded->object)), R"({"[a]":"[%zz]"})");
}

TEST(Str, TakesTheFirstTextMember) {
  const json::Object o = object(R"({"title":"","subject":"S","n":5,"t":"T","null":null})");
  EXPECT_EQ(str(o, {"title", "subject"}), "");  // an empty text ends the search
  // A number, a null and a missing member are passed over until "t" gives a text.
  EXPECT_EQ(str(o, {"n", "null", "missing", "t"}), "T");
  EXPECT_EQ(str(o, {"n"}), "");
  // Unlike str, this one does pass over empty texts.
  EXPECT_EQ(firstNonEmpty({"", "", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
}

// A text counts only if all of it is an integer with an optional sign; "5.0" and " 5" give 0.
// Numbers are cut towards zero, so 5.9 gives 5 and -2.7 gives -2, and values out of range stop at
// the int64_t limits. A result of 0 therefore does not tell a real zero from an unreadable or
// missing member.
TEST(Intval, ReadsTextsAndTruncatesNumbers) {
  const json::Object o = object(R"({"five":"5","plus":"+7","minus":"-3","word":"high","blank":" 5",
      "frac":"5.0","big":"99999999999999999999","small":"-99999999999999999999","n":5.9,"neg":-2.7,
      "huge":1e300,"tiny":-1e300,"bool":true,"null":null,"list":[1],"obj":{"a":1},"empty":""})");
  const struct {
    const char* member;
    int64_t want;
  } cases[] = {
      {"five", 5},         {"plus", 7},         {"minus", -3},        {"word", 0}, {"blank", 0},
      {"frac", 0},         {"big", INT64_MAX},  {"small", INT64_MIN}, {"n", 5},    {"neg", -2},
      {"huge", INT64_MAX}, {"tiny", INT64_MIN}, {"bool", 0},          {"null", 0}, {"list", 0},
      {"obj", 0},          {"empty", 0},        {"missing", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(intval(o, c.member), c.want);
  }
  EXPECT_EQ(parsePriority("4"), 4);
  // Nothing is trimmed, so one trailing space makes the priority unreadable.
  EXPECT_EQ(parsePriority("4 "), 0);
}

}  // namespace
}  // namespace kestrune::httpserver
