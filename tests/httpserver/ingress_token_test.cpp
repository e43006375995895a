/*
 * Checks which token a request presents and whether the ingress routes accept it. The first test
 * calls bearerOrToken directly on bare requests, so it covers only how one token is picked from
 * the query, the gotify key and the authorization header. The others send whole requests through a
 * TestService's handler and tell acceptance from refusal by the status. Order matters there:
 * service.update changes the configuration of the running service, so the requests after it are
 * judged by the new settings.
 */
#include "httpserver/ingress_token.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;
using testing::TestService;

// Encodes plain credentials as a client would: user:pass becomes Basic dXNlcjpwYXNz, the value the
// mixed-case scheme row spells out by hand.
std::string basic(std::string_view credentials) {
  return "Basic " +
         base::base64Encode(credentials, base::Base64Alphabet::Standard, base::Base64Padding::Padded);
}

// Only the first token parameter counts: in /?token=&token=q2 it is empty, so q2 is passed over
// and the gotify key k wins. For Basic the password is the token and the user steps in when it is
// empty, so user:pass gives pass and user: gives user.
TEST(BearerOrToken, TakesTheFirstCarrierThatYieldsAToken) {
  // These strings need names because the table holds only string_views; a temporary returned by
  // basic would be gone before the loop reads it.
  const std::string userPass = basic("user:pass");
  const std::string userOnly = basic("user:");
  const std::string noColon = basic("userpass");
  const std::string colonPass = basic(":pass");
  const struct {
    const char* name;
    std::string_view target;
    std::string_view gotifyKey;
    std::string_view authorization;
    std::string_view want;
  } cases[] = {
      {"query beats every header", "/?token=q", "k", "Bearer b", "q"},
      {"empty query token falls through", "/?token=&token=q2", "k", "Bearer b", "k"},
      {"query decoding", "/?token=a%2Bb+c", "", "", "a+b c"},
      {"gotify key beats bearer", "/", "k", "Bearer b", "k"},
      {"bearer in capitals, trimmed", "/", "", "BEARER \t tok  ", "tok"},
      {"bearer keeps the token's case", "/", "", "bearer ToK", "ToK"},
      {"bearer without a blank is nothing", "/", "", "Bearer", ""},
      {"bearer with blanks only is nothing", "/", "", "Bearer    ", ""},
      {"bearer with a tab instead of a blank", "/", "", "Bearer\ttok", ""},
      {"basic password", "/", "", userPass, "pass"},
      {"basic user when the password is empty", "/", "", userOnly, "user"},
      {"basic with an empty user", "/", "", colonPass, "pass"},
      {"basic scheme in any case", "/", "", "bAsIc dXNlcjpwYXNz", "pass"},
      {"basic without a colon", "/", "", noColon, ""},
      {"basic that does not decode", "/", "", "Basic ***", ""},
      {"no carrier", "/", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = makeRequest("POST", c.target);
    // An empty column leaves the header out altogether, so such a row tests a missing header, not
    // an empty one.
    if (!c.gotifyKey.empty()) request.headers.add("x-gotify-key", c.gotifyKey);
    if (!c.authorization.empty()) request.headers.add("authorization", c.authorization);
    EXPECT_EQ(bearerOrToken(request), c.want);
  }
}

// An accepted token reaches delivery, which answers 502 because no mapping exists;
// a rejected one gets 401.
TEST(Authorized, AcceptsTheTokensOfTheSourceAndChannel) {
  TestService service([](config::Config& cfg) {
    cfg.Ingress.AllowUnauthenticated = false;
    // The key blank and the first Gotify entry hold empty tokens. A request without a token must
    // get 401 there, not match one empty string with the other.
    cfg.Ingress.NtfyTokens = config::TokenMap{{"alarm", "tok-alarm"}, {"*", "tok-any"}, {"blank", ""}};
    // The key has a capital A, so /in/webhook/Alarm accepts tok-hook and /in/webhook/alarm refuses
    // it.
    cfg.Ingress.WebhookTokens = config::TokenMap{{"Alarm", "tok-hook"}};
    cfg.Ingress.GotifyTokens = std::vector<std::string>{"", "g-one", "g-two"};
    cfg.Mappings = std::vector<config::Mapping>{};
  });
  // One token is picked and only that one is checked: with ?token=wrong the request gets 401
  // although its header carries tok-alarm.
  const struct {
    const char* name;
    std::string_view method;
    std::string_view target;
    std::string_view authorization;
    int want;
  } cases[] = {
      {"topic token", "POST", "/ntfy/alarm?token=tok-alarm", "", 502},
      {"star token on its topic's neighbour", "POST", "/ntfy/alarm?token=tok-any", "", 502},
      {"star token on any topic", "GET", "/in/ntfy/info/trigger?token=tok-any", "", 502},
      {"topic token on another topic", "POST", "/in/ntfy/info", "Bearer tok-alarm", 401},
      {"no token at a key with an empty token", "POST", "/ntfy/blank", "", 401},
      {"token differing in case", "POST", "/ntfy/alarm?token=TOK-ALARM", "", 401},
      {"token prefix", "POST", "/ntfy/alarm?token=tok-alar", "", 401},
      {"token with more bytes", "POST", "/ntfy/alarm?token=tok-alarm2", "", 401},
      {"wrong query token beats a right bearer", "POST", "/ntfy/alarm?token=wrong", "Bearer tok-alarm", 401},
      {"webhook channel token", "POST", "/in/webhook/Alarm", "Bearer tok-hook", 502},
      {"webhook channel key differing in case", "POST", "/in/webhook/alarm", "Bearer tok-hook", 401},
      {"ntfy token for a webhook", "POST", "/in/webhook/alarm?token=tok-any", "", 401},
      {"webhook token for ntfy", "POST", "/ntfy/Alarm?token=tok-hook", "", 401},
      {"gotify first token", "POST", "/message?token=g-one", "", 502},
      {"gotify second token by bearer", "POST", "/in/gotify/message", "Bearer g-two", 502},
      {"gotify without a token despite an empty entry", "POST", "/message", "", 401},
      {"gotify with another source's token", "POST", "/message?token=tok-any", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = makeRequest(c.method, c.target, "x");
    if (!c.authorization.empty()) request.headers.add("Authorization", c.authorization);
    EXPECT_EQ(service.handler()(request).status, c.want);
  }
  // A token added at run time counts from the next request on.
  service.update([](config::Config& cfg) { (*cfg.Ingress.NtfyTokens)["info"] = "tok-info"; });
  EXPECT_EQ(service.handler()(makeRequest("POST", "/ntfy/info?token=tok-info", "x")).status, 502);
}

// With the check off, a missing and a wrong token both reach delivery, even on a topic that has a
// token of its own.
TEST(Authorized, AllowUnauthenticatedIgnoresTokens) {
  TestService service([](config::Config& cfg) {
    cfg.Ingress.AllowUnauthenticated = true;
    cfg.Ingress.NtfyTokens = config::TokenMap{{"alarm", "tok"}};
    cfg.Mappings = std::vector<config::Mapping>{};
  });
  EXPECT_EQ(service.handler()(makeRequest("POST", "/ntfy/alarm", "x")).status, 502);
  EXPECT_EQ(service.handler()(makeRequest("POST", "/ntfy/alarm?token=wrong", "x")).status, 502);
  EXPECT_EQ(service.handler()(makeRequest("POST", "/message", "x")).status, 502);

  // With the check on, an empty map lets nobody in rather than everybody: tok, valid in the first
  // configuration, now gets 401.
  service.update([](config::Config& cfg) {
    cfg.Ingress.AllowUnauthenticated = false;
    cfg.Ingress.NtfyTokens = config::TokenMap{};
  });
  EXPECT_EQ(service.handler()(makeRequest("POST", "/ntfy/alarm?token=tok", "x")).status, 401);
}

}  // namespace
}  // namespace kestrune::httpserver
