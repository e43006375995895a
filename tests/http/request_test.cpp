/*
 * Checks what headers and requests derive from raw fields, with no server or socket involved. Each
 * test fills a Headers or Request by hand and then asks for the query, form, credentials, cookies
 * or path values. The form test changes the same request between calls, so form() has to work from
 * the current fields each time and not from an earlier result.
 */
#include "http/request.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace kestrune::http {
namespace {

TEST(Headers, NamesIgnoreLetterCase) {
  Headers headers;
  // Both spellings count as one name: get returns the value added first, values returns both in
  // the order they were added.
  headers.add("X-Gotify-Key", "one");
  headers.add("x-gotify-key", "two");
  headers.add("Content-Type", "text/plain");
  EXPECT_EQ(headers.get("X-GOTIFY-KEY"), "one");
  EXPECT_EQ(headers.values("x-Gotify-Key"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(headers.get("Missing"), "");
  EXPECT_FALSE(headers.has("Missing"));

  // set replaces every value of the name, so "one" and "two" give way to the single "three".
  headers.set("X-GOTIFY-KEY", "three");
  EXPECT_EQ(headers.values("x-gotify-key"), (std::vector<std::string_view>{"three"}));
  EXPECT_EQ(headers.fields().front().name, "X-Gotify-Key");  // set keeps the field's place
  headers.erase("content-type");
  EXPECT_FALSE(headers.has("Content-Type"));
  // A token has to match a whole list element, letter case aside, which is why "closed" does not
  // count as "close".
  EXPECT_TRUE(hasToken("keep-alive, Close", "close"));
  EXPECT_FALSE(hasToken("closed", "close"));
}

TEST(Request, DecodesTheQuery) {
  struct Case {
    const char* rawQuery;
    Values want;
  };
  // Pairs are split at the first "=", so "a=x=y" gives the value "x=y". An empty piece between two
  // "&" yields nothing, while "=x" is kept under the empty name, and "b" and "b=" both give an
  // empty value. Splitting comes before decoding.
  const Case cases[] = {
      {"", {}},
      {"token=abc&title=Fire+alarm&message=Hall%201",
       {{"message", {"Hall 1"}}, {"title", {"Fire alarm"}}, {"token", {"abc"}}}},
      {"a=1&a=2&b", {{"a", {"1", "2"}}, {"b", {""}}}},
      {"a=1&&=x&b=", {{"", {"x"}}, {"a", {"1"}}, {"b", {""}}}},
      {"a=x=y", {{"a", {"x=y"}}}},
      // A pair with a semicolon or a broken escape is dropped, the rest is kept.
      {"a=1;b=2&c=3", {{"c", {"3"}}}},
      {"a=%zz&b=%4&c=%41%2b", {{"c", {"A+"}}}},
      {"%E2%82%AC=%e2%82%ac", {{"\xE2\x82\xAC", {"\xE2\x82\xAC"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    Request request;
    request.rawQuery = c.rawQuery;
    EXPECT_EQ(request.query(), c.want);
  }
  EXPECT_EQ(firstValue(Values{{"a", {"1", "2"}}}, "a"), "1");
  EXPECT_EQ(firstValue(Values{}, "a"), "");
}

TEST(Request, ReadsFormBodyBeforeQuery) {
  Request request;
  request.method = "POST";
  // The media type is matched without regard to letter case, and its charset parameter does not
  // get in the way.
  request.headers.set("Content-Type", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
  request.body = "username=admin&password=p%40ss&username=second";
  request.rawQuery = "username=fromquery&next=%2Fui%2F";
  Form form = request.form();
  EXPECT_FALSE(form.error);
  // Body values come before query values of the same name, so firstValue prefers what was posted:
  // here it would pick "admin", not "fromquery".
  EXPECT_EQ(form.values["username"], (std::vector<std::string>{"admin", "second", "fromquery"}));
  EXPECT_EQ(firstValue(form.values, "password"), "p@ss");
  EXPECT_EQ(firstValue(form.values, "next"), "/ui/");

  // A broken pair is reported, and what could be read is still there.
  request.body = "password=%zz&username=admin";
  form = request.form();
  ASSERT_TRUE(form.error);
  EXPECT_EQ(form.error->text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(firstValue(form.values, "username"), "admin");

  // The body still holds the broken escape, yet truncation is the error that gets reported.
  request.bodyTruncated = true;
  form = request.form();
  ASSERT_TRUE(form.error);
  EXPECT_EQ(form.error->text(), "http: POST too large");

  // Only POST, PUT and PATCH with the form type read the body.
  request.bodyTruncated = false;
  request.body = "username=body";
  // The form content type is still set here, so the method alone decides that the body is ignored.
  request.method = "GET";
  EXPECT_EQ(firstValue(request.form().values, "username"), "fromquery");
  request.method = "POST";
  request.headers.set("Content-Type", "text/plain");
  EXPECT_EQ(firstValue(request.form().values, "username"), "fromquery");
  // query() drops such a pair silently; form() reports it.
  request.rawQuery = "a=1;b=2";
  EXPECT_EQ(request.form().error->text(), "invalid semicolon separator in query");
}

TEST(Request, ReadsBasicCredentials) {
  auto encode = [](std::string_view text) {
    return base::base64Encode(text, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
  };
  struct Case {
    std::string authorization;
    bool valid;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"Basic " + encode("user:secret"), true, "user", "secret"},
      {"bAsIc " + encode("user:pa:ss"), true, "user", "pa:ss"},  // split at the first colon
      {"Basic " + encode(":token"), true, "", "token"},
      {"Basic " + encode("token:"), true, "token", ""},
      {"Basic " + encode("nocolon"), false, "", ""},
      {"Basic dXNlcjpwdw", false, "", ""},  // padding is required
      {"Basic  " + encode("user:pw"), false, "", ""},
      {"Basic", false, "", ""},
      {"Bearer " + encode("user:pw"), false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    Request request;
    // The last case leaves the header out altogether instead of setting it to an empty value.
    if (!c.authorization.empty()) request.headers.set("authorization", c.authorization);
    const auto credentials = request.basicAuth();
    ASSERT_EQ(credentials.has_value(), c.valid);
    // A refused header leaves an empty optional, which must not be dereferenced below.
    if (!credentials) continue;
    EXPECT_EQ(credentials->user, c.user);
    EXPECT_EQ(credentials->password, c.password);
  }
}

TEST(Request, FindsCookies) {
  struct Case {
    // Each entry is added as a Cookie field of its own, so {"a=1", "ks_session=later"} checks that
    // the search goes on past the first field.
    std::vector<const char*> lines;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{"ks_session=abc.def"}, "abc.def"},
      {{"theme=dark; ks_session=tok; other=1"}, "tok"},
      {{"  ks_session= tok  "}, " tok"},  // the pair is trimmed, not the value
      {{"ks_session=\"quoted\""}, "quoted"},
      {{"ks_session=first; ks_session=second"}, "first"},
      {{"ks_session=bad\\value; ks_session=good"}, "good"},  // a malformed one is skipped
      {{"a=1", "ks_session=later"}, "later"},
      {{"ks_session"}, ""},
      {{"ks_sessionx=1; xks_session=2"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // front() on an empty vector is undefined, and the last case has no lines.
    SCOPED_TRACE(c.lines.empty() ? "" : c.lines.front());
    Request request;
    for (const char* line : c.lines) request.headers.add("Cookie", line);
    EXPECT_EQ(request.cookie("ks_session"), c.want);
  }
}

TEST(Request, KeepsPathValues) {
  Request request;
  EXPECT_EQ(request.pathValue("topic"), "");
  request.setPathValue("topic", "a/b");
  // Setting a name again replaces its value instead of adding a second one.
  request.setPathValue("topic", "c");
  EXPECT_EQ(request.pathValue("topic"), "c");
}

}  // namespace
}  // namespace kestrune::http
