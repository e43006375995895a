/*
 * Checks the preparation of a Divera request: query encoding, joining of base URL and path,
 * rejection of unusable URLs and the choice of time-out. Each test runs a table through one
 * function, and SCOPED_TRACE tags a failure with the row it came from. planRequest returns two
 * addresses, url with the query and the access key, and shownURL without any query. The tests pin
 * both, and the failure cases also check that the key stays out of the error text.
 */
#include "divera/outgoing.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune::divera {
namespace {

// Holds only letters, digits and hyphens, so escaping leaves it unchanged and expected queries can
// contain it as it is. The rejection table repeats it literally inside two base URLs; change both
// together, or the search for the key there proves nothing.
constexpr char kKey[] = "sEcReT-Key-0123456789";

config::DiveraConfig settings(std::string baseURL, int64_t ucr = 0) {
  return config::DiveraConfig{.BaseURL = std::move(baseURL), .AccessKey = kKey, .UCR = ucr, .TimeoutS = 0};
}

TEST(EncodeQuery, SortsNamesKeepsValueOrderAndEscapesFormStyle) {
  struct Case {
    const char* name;
    Query query;
    std::string want;
  };
  // The byte order row relies on Z being 0x5A, a being 0x61 and the UTF-8 form of ä starting with
  // 0xC3. A sort that ignores case would put a before Z and fail.
  const Case cases[] = {
      {"empty", {}, ""},
      {"names sorted, values in order", {{"b", {"2", "1"}}, {"a", {"x"}}}, "a=x&b=2&b=1"},
      {"names in byte order", {{"a", {"1"}}, {"Z", {"2"}}, {"\xC3\xA4", {"3"}}}, "Z=2&a=1&%C3%A4=3"},
      {"unreserved kept, space as plus, the rest upper-case hex",
       {{"q", {"a b&c=d/\xC3\xA9~-_.+%"}}},
       "q=a+b%26c%3Dd%2F%C3%A9~-_.%2B%25"},
      {"names are escaped too", {{"x y", {"1"}}}, "x+y=1"},
      {"empty value", {{"k", {""}}}, "k="},
      {"a name without values is left out", {{"gone", {}}, {"k", {"v"}}}, "k=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeQuery(c.query), c.want);
  }
}

TEST(PlanRequest, JoinsBaseURLAndPathWithOneSlash) {
  struct Case {
    const char* baseURL;
    const char* wantURL;
  };
  // All trailing slashes of the base are dropped and the path brings its own, while a prefix such
  // as /prefix stays in front of the path.
  const Case cases[] = {
      {"https://app.example", "https://app.example/api/v2/alarms"},
      {"https://app.example/", "https://app.example/api/v2/alarms"},
      {"https://app.example///", "https://app.example/api/v2/alarms"},
      {"http://127.0.0.1:8081/prefix/", "http://127.0.0.1:8081/prefix/api/v2/alarms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    const auto out = planRequest(settings(c.baseURL), "/api/v2/alarms", {});
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->url, std::string(c.wantURL) + "?accesskey=" + kKey);
    EXPECT_EQ(out->shownURL, c.wantURL);
  }
}

TEST(PlanRequest, QueryJoinsOwnParametersCallerQueryKeyAndUnitReference) {
  struct Case {
    const char* name;
    std::string path;
    int64_t ucr;
    Query query;
    std::string want;
  };
  const std::string key = std::string("accesskey=") + kKey;
  // Names come out sorted, so accesskey precedes clusterId and ucr. In the last row the path's
  // query is decoded and merged: a gets "x y!" from the path and then 2 from the caller, the empty
  // part between && vanishes, and flag gains an empty value.
  const Case cases[] = {
      {"unit reference on a v2 path", "/api/v2/alarms", 42, {}, key + "&ucr=42"},
      {"no unit reference when it is 0", "/api/v2/pull/all", 0, {}, key},
      {"a negative unit reference is still one", "/api/v2/news", -5, {}, key + "&ucr=-5"},
      {"never on a v3 path",
       "/api/v3/user-cluster-relations",
       42,
       {{"clusterId", {"7"}}},
       key + "&clusterId=7"},
      {"the caller's ucr wins", "/api/v2/pull/all", 42, {{"ucr", {"10"}}}, key + "&ucr=10"},
      {"an empty caller ucr is replaced", "/api/v2/pull/all", 42, {{"ucr", {""}}}, key + "&ucr=42"},
      {"only the first caller ucr counts", "/api/v2/pull/all", 42, {{"ucr", {"", "7"}}}, key + "&ucr=42"},
      {"the caller's empty ucr stays without a setting",
       "/api/v2/pull/all",
       0,
       {{"ucr", {""}}},
       key + "&ucr="},
      {"the key replaces one given anywhere",
       "/api/v2/pull/all?accesskey=old",
       0,
       {{"accesskey", {"older"}}},
       key},
      {"own parameters first, then the caller's",
       "/api/v2/pull/all?z=1&a=x+y%21&&flag",
       0,
       {{"a", {"2"}}},
       "a=x+y%21&a=2&" + key + "&flag=&z=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = planRequest(settings("https://app.example", c.ucr), c.path, c.query);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    const std::string_view url = out->url;
    // Without a question mark, find gives npos, npos + 1 wraps to 0, and the next check would
    // compare the whole URL.
    ASSERT_NE(url.find('?'), std::string_view::npos);
    EXPECT_EQ(url.substr(url.find('?') + 1), c.want);
    EXPECT_EQ(out->shownURL.find('?'), std::string::npos);
  }
}

TEST(PlanRequest, RejectsWhatCannotBeFetchedWithoutShowingTheQuery) {
  struct Case {
    const char* baseURL;
    const char* wantStart;
  };
  // In the last two rows the base URL has its own query, so the appended path lands behind the
  // question mark and is cut off with it. That is why the expected text ends before
  // /api/v2/alarms.
  const Case cases[] = {
      {"ftp://127.0.0.1:21", "Divera247 unsupported URL scheme \"ftp\""},
      {"file:///etc", "Divera247 unsupported URL scheme \"file\""},
      {"gopher://127.0.0.1", "Divera247 unsupported URL scheme \"gopher\""},
      {"", "Divera247 unsupported URL scheme \"\""},
      {"app.example", "Divera247 unsupported URL scheme \"\""},
      {"http:///only-a-path", "Divera247 invalid URL \"http:///only-a-path/api/v2/alarms\": "},
      {"http://app example/?accesskey=sEcReT-Key-0123456789",
       "Divera247 invalid URL \"http://app example/\": "},
      {"http://app.example/%zz?accesskey=sEcReT-Key-0123456789",
       "Divera247 invalid URL \"http://app.example/%zz\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseURL);
    const auto out = planRequest(settings(c.baseURL), "/api/v2/alarms", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().text().starts_with(c.wantStart)) << out.error().text();
    EXPECT_EQ(out.error().text().find(kKey), std::string::npos);
  }
  // The scheme is compared without regard to case.
  EXPECT_TRUE(planRequest(settings("HTTPS://app.example"), "/api/v2/alarms", {}).has_value());
}

TEST(RequestTimeout, IsTheSettingOrFifteenSecondsWhenNotPositive) {
  using std::chrono::seconds;
  struct Case {
    int64_t setting;
    std::chrono::milliseconds want;
  };
  const Case cases[] = {
      {-5, seconds(15)},
      {0, seconds(15)},
      {1, seconds(1)},
      {300, seconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(requestTimeout(c.setting), c.want);
  }
  // A setting too large for milliseconds must not overflow into a negative or zero time-out.
  EXPECT_GT(requestTimeout(std::numeric_limits<int64_t>::max()).count(), 0);
}

}  // namespace
}  // namespace kestrune::divera
