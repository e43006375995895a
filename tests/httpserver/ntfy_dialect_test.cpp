/*
 * Checks in tables how requests in the ntfy manner are read: priority texts, the choice among
 * alias names, tag lists, and a token packed into the auth parameter. The functions under test are
 * called directly on texts, headers and query values, without a server, so the cases share no
 * state and may stand in any order. SCOPED_TRACE names the row at hand when an expectation fails.
 */
#include "httpserver/ntfy_dialect.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kestrune::httpserver {
namespace {

// Words match in either case and with blanks around them, numbers do not: " high\t" gives 4, but "
// 4" gives 0. Numbers outside 1 to 5 pass through unclamped, as 8 and -1 show.
TEST(NtfyDialect, ReadsPriorityWordsAndNumbers) {
  const struct {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"min", 1},
      {"low", 2},
      {"default", 3},
      {"high", 4},
      {"max", 5},
      {"urgent", 5},
      {"URGENT", 5},
      {"High", 4},
      {" high\t", 4},
      // Numbers read as every other priority does, sign and saturation included.
      {"4", 4},
      {"+4", 4},
      {"8", 8},
      {"-1", -1},
      {"99999999999999999999", INT64_MAX},
      // Neither a word nor a plain number.
      {"", 0},
      {"highest", 0},
      {"hi gh", 0},
      {" 4", 0},
      {"4.5", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseNtfyPriority(c.text), c.want);
  }
}

// The order of the alias list decides, not that of the headers: X-Title is added first, yet Title
// wins, and TI goes before t.
TEST(NtfyDialect, TakesTheFirstNonEmptyAlias) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string_view want;
  } cases[] = {
      {"none", {{"Content-Type", "text/plain"}}, ""},
      {"plain name", {{"title", "Brand"}}, "Brand"},
      {"plain name before the X- form", {{"X-Title", "X"}, {"Title", "Plain"}}, "Plain"},
      {"empty field counts as absent", {{"Title", ""}, {"X-Title", "X"}}, "X"},
      {"short names last", {{"t", "short"}, {"TI", "longer"}}, "longer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    EXPECT_EQ(firstHeader(headers, kNtfyTitleAliases), c.want);
  }

  // x-priority is present but empty, so the search passes over it; prio then wins over p.
  const http::Values query{{"prio", {"high"}}, {"p", {"1"}}, {"Priority", {"5"}}, {"x-priority", {""}}};
  // Query names are lower case, so "Priority" is not among them.
  EXPECT_EQ(firstQueryValue(query, kNtfyPriorityAliases), "high");
  EXPECT_EQ(firstQueryValue(http::Values{{"m", {"Halle 1"}}}, kNtfyMessageAliases), "Halle 1");
  // Just the first value of a name counts: tag starts with an empty one, so its "b" is not looked
  // at and ta answers.
  EXPECT_EQ(firstQueryValue(http::Values{{"tag", {"", "b"}}, {"ta", {"c"}}}, kNtfyTagsAliases), "c");
  EXPECT_EQ(firstQueryValue(http::Values{}, kNtfyTagsAliases), "");
}

// The bytes e2 80 83 are an em space in UTF-8, so trimming must go beyond ASCII blanks. Pieces
// left empty by trimming are dropped.
TEST(NtfyDialect, SplitsTags) {
  const struct {
    std::string_view list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"fire", {"fire"}},
      {" fire , warning,\t\xe2\x80\x83skull ", {"fire", "warning", "skull"}},
      {",,a,, ,b,", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(splitTags(c.list), c.want);
  }
}

std::string encode(std::string_view text, base::Base64Alphabet alphabet, base::Base64Padding padding) {
  return base::base64Encode(text, alphabet, padding);
}

// The parameter holds a whole Authorization header value in Base64, so Basic credentials are
// encoded twice. Their password is the token, or the user name when the password is empty.
TEST(NtfyDialect, ReadsTheTokenOfTheAuthParameter) {
  using enum base::Base64Alphabet;
  using enum base::Base64Padding;
  // "Bearer tok" needs padding; "Bearer tok~en?>" encodes with "+" in the standard
  // alphabet and "-" in the URL-safe one.
  const std::string basic = "Basic " + encode("alarm:geheim", Standard, Padded);
  const struct {
    const char* name;
    std::string param;
    std::optional<std::string> want;
  } cases[] = {
      {"standard, padded", "QmVhcmVyIHRvaw==", "tok"},
      {"standard, unpadded", "QmVhcmVyIHRvaw", "tok"},
      {"URL-safe, padded", encode("Bearer tok", URL, Padded), "tok"},
      {"standard with a plus", "QmVhcmVyIHRva35lbj8+", "tok~en?>"},
      {"plus turned into a blank by the query", "QmVhcmVyIHRva35lbj8 ", "tok~en?>"},
      {"URL-safe with a minus", "QmVhcmVyIHRva35lbj8-", "tok~en?>"},
      {"basic password", encode(basic, URL, None), "geheim"},
      {"basic user without password", encode("Basic " + encode("alarm:", Standard, Padded), Standard, None),
       "alarm"},
      {"basic without credentials", encode("Basic " + encode(":", Standard, Padded), Standard, None),
       std::nullopt},
      {"bearer without token", encode("Bearer   ", Standard, None), std::nullopt},
      {"another scheme", encode("Token tk", Standard, None), std::nullopt},
      {"plain token, not Base64 of a header", "tk", std::nullopt},
      {"both alphabets at once", "QmVhcmVyIHRva35lbj8+-", std::nullopt},
      {"misplaced padding", "QmVhcmVyIHRvaw=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokenFromAuthParam(c.param), c.want);
  }
}

}  // namespace
}  // namespace kestrune::httpserver
