#include "http/mux.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "support/route_cases.h"

namespace kestrune::http {
namespace {

Request makeRequest(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = target;
  const size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.rawQuery = target.substr(question + 1);
  return request;
}

// A handler that answers with its name, the method and its path values.
Handler echo(std::string name, std::initializer_list<const char*> keys = {}) {
  std::vector<std::string> names(keys.begin(), keys.end());
  return [name, names](const Request& request) {
    Response response;
    response.body = name + " " + request.method;
    for (const std::string& key : names)
      response.body += " " + key + "=" + std::string(request.pathValue(key));
    return response;
  };
}

// The router's own table, small but with every kind of pattern: literals beside
// wildcards, a subtree, several methods on one path and a catch-all root.
Mux sampleRoutes() {
  const std::pair<const char*, Handler> routes[] = {
      {"GET /status", echo("status")},
      {"POST /session", echo("signIn")},
      {"GET /session", echo("signInPage")},
      {"POST /signout", echo("signOut")},
      {"GET /app/", echo("app")},
      {"GET /app/settings", echo("settings")},
      {"PUT /app/settings", echo("settings")},
      {"POST /app/check", echo("check")},
      {"POST /hooks/{name}", echo("hook", {"name"})},
      {"PUT /hooks/{name}", echo("hook", {"name"})},
      {"POST /feed", echo("feed")},
      {"POST /feed/{topic}", echo("post", {"topic"})},
      {"GET /feed/{topic}/latest", echo("latest", {"topic"})},
      {"GET /", echo("root")},
  };
  Mux mux;
  for (const auto& [pattern, handler] : routes) EXPECT_TRUE(mux.handle(pattern, handler)) << pattern;
  return mux;
}

TEST(Mux, RoutesByTheRules) {
  const testing::RouteCase cases[] = {
      {"GET", "/status", 200, "status GET"},
      {"HEAD", "/status", 200, "status HEAD"},  // GET answers HEAD
      {"POST", "/status", 405, "GET, HEAD"},
      {"get", "/status", 405, "GET, HEAD"},  // methods are case-sensitive
      {"POST", "/session", 200, "signIn POST"},
      {"GET", "/session", 200, "signInPage GET"},
      {"POST", "/signout", 200, "signOut POST"},
      {"GET", "/signout", 200, "root GET"},
      {"GET", "/app/", 200, "app GET"},
      {"GET", "/app/deeper/page.js", 200, "app GET"},
      {"GET", "/app/settings/", 200, "app GET"},  // the literal route has no slash
      {"GET", "/app/check", 200, "app GET"},      // only POST has its own route
      {"GET", "/app", 301, "/app/"},              // subtree root without its slash
      {"HEAD", "/app", 301, "/app/"},
      {"GET", "/app?tab=2&x", 301, "/app/?tab=2&x"},  // the query is kept
      {"POST", "/app", 405, "GET, HEAD"},
      {"GET", "/app/settings", 200, "settings GET"},
      {"PUT", "/app/settings", 200, "settings PUT"},
      {"DELETE", "/app/settings", 405, "GET, HEAD, PUT"},
      {"PUT", "/app/settings/", 405, "GET, HEAD"},
      {"POST", "/app/check", 200, "check POST"},
      {"POST", "/hooks/alarm", 200, "hook POST name=alarm"},
      {"PUT", "/hooks/alarm", 200, "hook PUT name=alarm"},
      {"POST", "/hooks/a%2Fb", 200, "hook POST name=a/b"},  // split first, decoded after
      {"POST", "/hooks/Feuer%20Halle+2", 200, "hook POST name=Feuer Halle+2"},
      {"POST", "/hooks/%2F", 200, "hook POST name=/"},
      {"GET", "/hooks/alarm", 200, "root GET"},
      {"HEAD", "/hooks/alarm", 200, "root HEAD"},
      {"DELETE", "/hooks/alarm", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/hooks/", 405, "GET, HEAD"},  // a wildcard never matches an empty segment
      {"POST", "/hooks", 405, "GET, HEAD"},
      {"POST", "/hooks/a/b", 405, "GET, HEAD"},
      {"POST", "/feed", 200, "feed POST"},  // a literal beside the wildcard below it
      {"POST", "/feed/news", 200, "post POST topic=news"},
      {"GET", "/feed/news", 200, "root GET"},
      {"GET", "/feed/news/latest", 200, "latest GET topic=news"},
      {"HEAD", "/feed/news/latest", 200, "latest HEAD topic=news"},
      {"GET", "/feed/a%2Fb/latest", 200, "latest GET topic=a/b"},
      {"POST", "/feed/news/latest", 405, "GET, HEAD"},
      {"GET", "/feed/news/other", 200, "root GET"},
      {"GET", "/", 200, "root GET"},
      {"GET", "/favicon.ico", 200, "root GET"},
      {"GET", "/?a=1", 200, "root GET"},
      {"DELETE", "/favicon.ico", 405, "GET, HEAD"},
      {"OPTIONS", "/", 405, "GET, HEAD"},
      // Clean-path redirects, for every method, keeping the query.
      {"GET", "//status", 301, "/status"},
      {"GET", "/a/../status?x=1", 301, "/status?x=1"},
      {"POST", "/hooks//alarm", 301, "/hooks/alarm"},
      {"GET", "/app/./x/../", 301, "/app/"},
      {"GET", "/app/..", 301, "/"},
      {"GET", "/..", 301, "/"},
      {"GET", "//app", 301, "/app/"},  // one hop: cleaned and given its slash
      {"GET", "", 301, "/"},
      // Escaped dots are no path syntax; the segment is simply unknown.
      {"GET", "/%2e%2e/status", 200, "root GET"},
  };
  const Mux mux = sampleRoutes();
  testing::expectRoutes(
      [&](const char* method, const char* target) { return resolve(mux.serve(makeRequest(method, target))); },
      cases);
}

TEST(Mux, OwnRepliesHaveTheirShape) {
  const Mux mux = sampleRoutes();
  const Response notAllowed = resolve(mux.serve(makeRequest("POST", "/status")));
  EXPECT_EQ(notAllowed.body, "Method Not Allowed\n");
  EXPECT_EQ(notAllowed.headers.get("Content-Type"), "text/plain; charset=utf-8");

  const Response moved = resolve(mux.serve(makeRequest("GET", "/app")));
  EXPECT_EQ(moved.body, "<a href=\"/app/\">Moved Permanently</a>.\n");
  EXPECT_EQ(moved.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resolve(mux.serve(makeRequest("POST", "//feed"))).body, "");  // no HTML for a POST

  Mux bare;
  ASSERT_TRUE(bare.handle("GET /only", echo("only")));
  const Response missing = resolve(bare.serve(makeRequest("GET", "/other")));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

// "{$}" takes only the path that ends in its slash, so a POST on the root does not
// swallow every other POST the way a catch-all subtree would.
TEST(Mux, SlashOnlyPatternsMatchTheirSlashAlone) {
  const std::pair<const char*, Handler> routes[] = {
      {"GET /", echo("root")},
      {"POST /{$}", echo("publish")},
      {"POST /box/{$}", echo("box")},
      {"POST /box/{id}", echo("item", {"id"})},
  };
  Mux mux;
  for (const auto& [pattern, handler] : routes) ASSERT_TRUE(mux.handle(pattern, handler)) << pattern;
  const testing::RouteCase cases[] = {
      {"POST", "/", 200, "publish POST"},
      {"GET", "/", 200, "root GET"},
      {"POST", "/status", 405, "GET, HEAD"},  // no subtree behind "{$}"
      {"DELETE", "/", 405, "GET, HEAD, POST"},
      {"POST", "/box/", 200, "box POST"},
      {"POST", "/box/7", 200, "item POST id=7"},
      {"POST", "/box", 405, "GET, HEAD"},  // no redirect to the slash: that is a subtree's
      {"POST", "/box/7/x", 405, "GET, HEAD"},
  };
  testing::expectRoutes(
      [&](const char* method, const char* target) { return resolve(mux.serve(makeRequest(method, target))); },
      cases);
}

TEST(Mux, WorksAsAHandlerCopy) {
  const Handler handler = sampleRoutes();
  EXPECT_EQ(resolve(handler(makeRequest("POST", "/feed/x"))).body, "post POST topic=x");
}

TEST(Mux, RejectsBadPatterns) {
  const char* bad[] = {
      "/healthz",       // no method
      " /healthz",      // empty method
      "GET healthz",    // path without leading slash
      "GET /a//b",      // empty segment
      "GET /a/{}",      // nameless wildcard
      "GET /a/{x}{y}",  // wildcard not a whole segment
      "GET /a/x{y}",
      "GET /a/{x...}",  // multi-segment wildcards are not supported
      "GET /{x}/{x}",   // duplicate name
      "GET /a/%zz",     // literal that does not decode
      "GET /{$}/a",     // "{$}" only ends a pattern
  };
  for (const char* pattern : bad) {
    SCOPED_TRACE(pattern);
    Mux mux;
    EXPECT_FALSE(mux.handle(pattern, echo("x")));
  }
  Mux mux;
  ASSERT_TRUE(mux.handle("POST /in/{channel}", echo("first")));
  const auto conflict = mux.handle("POST /in/{other}", echo("second"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().text(),
            "pattern \"POST /in/{other}\" conflicts with pattern \"POST /in/{channel}\"");
  EXPECT_TRUE(mux.handle("PUT /in/{other}", echo("third")));
}

}  // namespace
}  // namespace kestrune::http
