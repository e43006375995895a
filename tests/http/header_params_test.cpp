/*
 * Pins down parseParameterizedValue, which splits a header value into a main value and its
 * name/value parameters. One table lists texts it must accept, with the expected result after
 * unquoting and lowering; the other lists texts it must refuse, each with its exact message and
 * the InvalidInput kind.
 */
#include "http/header_params.h"

#include <gtest/gtest.h>

namespace kestrune::http {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

TEST(ParameterizedValue, UnquotesParametersAndLowersNames) {
  const struct {
    const char* text;
    std::string_view value;
    Params params;
  } cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Form-Data ; Name=\"a b\";filename=x.txt  ", "form-data", {{"name", "a b"}, {"filename", "x.txt"}}},
      // A quoted value may hold ";", "=" and escaped quotes and backslashes.
      {"form-data; name=\"a;b=c \\\"d\\\" \\\\e\"", "form-data", {{"name", "a;b=c \"d\" \\e"}}},
      {"form-data; name=\"\"", "form-data", {{"name", ""}}},
      {"form-data; name=\"\xc3\x9c\"", "form-data", {{"name", "\xc3\x9c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseParameterizedValue(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->value, c.value);
    // Compares the whole list, so the order and number of parameters count too.
    EXPECT_EQ(got->params, c.params);
  }
  const auto got = parseParameterizedValue("a; x=1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->param("x"), "1");
  // An absent parameter gives nullopt, which keeps it apart from one present with an empty quoted
  // value, such as name="".
  EXPECT_EQ(got->param("y"), std::nullopt);
}

// Blanks may surround the semicolon but not the equals sign, and a trailing semicolon is refused.
// Names are lowered before they are compared, so NAME=b collides with name=a and the message shows
// the lowered form.
TEST(ParameterizedValue, RefusesMalformedValues) {
  const struct {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"", "missing value"},
      {"; name=a", "missing value"},
      {"form-data name=a", "malformed parameters"},
      {"form-data; name", "malformed parameters"},
      {"form-data; name = a", "malformed parameters"},
      {"form-data; =a", "malformed parameters"},
      {"form-data;", "malformed parameters"},
      {"form-data; name=a b", "malformed parameters"},
      {"form-data; name=", "parameter \"name\" has no value"},
      {"form-data; name=\"a", "unterminated quoted string"},
      {"form-data; name=\"a\\", "unterminated quoted string"},
      {"form-data; name=\"a\nb\"", "control character in quoted string"},
      {"form-data; name=a; NAME=b", "duplicate parameter \"name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parseParameterizedValue(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::InvalidInput);
  }
}

}  // namespace
}  // namespace kestrune::http
