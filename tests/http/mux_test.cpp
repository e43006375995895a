#include "http/mux.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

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

// The service's full route table, in its order of registration.
Mux serviceRoutes() {
  const std::pair<const char*, Handler> routes[] = {
      {"GET /healthz", echo("health")},
      {"POST /login", echo("login")},
      {"GET /login", echo("loginPage")},
      {"POST /logout", echo("logout")},
      {"GET /ui/", echo("ui")},
      {"GET /ui/api/config", echo("apiConfig")},
      {"PUT /ui/api/config", echo("apiConfig")},
      {"GET /ui/api/divera247/catalog", echo("apiDiveraCatalog")},
      {"POST /ui/api/preview", echo("apiPreview")},
      {"POST /ui/password", echo("changePassword")},
      {"POST /ui/test-divera", echo("testDivera")},
      {"POST /in/webhook/{channel}", echo("webhook", {"channel"})},
      {"PUT /in/webhook/{channel}", echo("webhook", {"channel"})},
      {"POST /in/ntfy", echo("ntfyJSON")},
      {"PUT /in/ntfy", echo("ntfyJSON")},
      {"POST /ntfy", echo("ntfyJSON")},
      {"PUT /ntfy", echo("ntfyJSON")},
      {"POST /in/ntfy/{topic}", echo("ntfyTopic", {"topic"})},
      {"PUT /in/ntfy/{topic}", echo("ntfyTopic", {"topic"})},
      {"GET /in/ntfy/{topic}/trigger", echo("ntfyTrigger", {"topic"})},
      {"GET /in/ntfy/{topic}/send", echo("ntfyTrigger", {"topic"})},
      {"GET /in/ntfy/{topic}/publish", echo("ntfyTrigger", {"topic"})},
      {"POST /ntfy/{topic}", echo("ntfyTopic", {"topic"})},
      {"PUT /ntfy/{topic}", echo("ntfyTopic", {"topic"})},
      {"GET /ntfy/{topic}/trigger", echo("ntfyTrigger", {"topic"})},
      {"GET /ntfy/{topic}/send", echo("ntfyTrigger", {"topic"})},
      {"GET /ntfy/{topic}/publish", echo("ntfyTrigger", {"topic"})},
      {"POST /in/gotify/message", echo("gotify")},
      {"POST /message", echo("gotify")},
      {"GET /", echo("root")},
  };
  Mux mux;
  for (const auto& [pattern, handler] : routes) EXPECT_TRUE(mux.handle(pattern, handler)) << pattern;
  return mux;
}

TEST(Mux, RoutesTheServiceTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    // 200: the body; 301: the Location header; 405: the Allow header.
    const char* expect;
  };
  const Case cases[] = {
      {"GET", "/healthz", 200, "health GET"},
      {"HEAD", "/healthz", 200, "health HEAD"},  // GET answers HEAD
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"get", "/healthz", 405, "GET, HEAD"},  // methods are case-sensitive
      {"POST", "/login", 200, "login POST"},
      {"GET", "/login", 200, "loginPage GET"},
      {"POST", "/logout", 200, "logout POST"},
      {"GET", "/logout", 200, "root GET"},
      {"GET", "/ui/", 200, "ui GET"},
      {"GET", "/ui/deeper/page.js", 200, "ui GET"},
      {"GET", "/ui/api", 200, "ui GET"},
      {"GET", "/ui/api/config/", 200, "ui GET"},  // the literal route has no slash
      {"GET", "/ui/api/preview", 200, "ui GET"},  // only POST has its own route
      {"GET", "/ui", 301, "/ui/"},                // subtree root without its slash
      {"HEAD", "/ui", 301, "/ui/"},
      {"GET", "/ui?tab=2&x", 301, "/ui/?tab=2&x"},  // the query is kept
      {"POST", "/ui", 405, "GET, HEAD"},
      {"GET", "/ui/api/config", 200, "apiConfig GET"},
      {"PUT", "/ui/api/config", 200, "apiConfig PUT"},
      {"DELETE", "/ui/api/config", 405, "GET, HEAD, PUT"},
      {"PUT", "/ui/api/config/", 405, "GET, HEAD"},
      {"GET", "/ui/api/divera247/catalog", 200, "apiDiveraCatalog GET"},
      {"POST", "/ui/api/preview", 200, "apiPreview POST"},
      {"POST", "/ui/password", 200, "changePassword POST"},
      {"POST", "/ui/test-divera", 200, "testDivera POST"},
      {"POST", "/in/webhook/alarm", 200, "webhook POST channel=alarm"},
      {"PUT", "/in/webhook/alarm", 200, "webhook PUT channel=alarm"},
      {"POST", "/in/webhook/a%2Fb", 200, "webhook POST channel=a/b"},  // split first, decoded after
      {"POST", "/in/webhook/Feuer%20Halle+2", 200, "webhook POST channel=Feuer Halle+2"},
      {"POST", "/in/webhook/%2F", 200, "webhook POST channel=/"},
      {"GET", "/in/webhook/alarm", 200, "root GET"},
      {"HEAD", "/in/webhook/alarm", 200, "root HEAD"},
      {"DELETE", "/in/webhook/alarm", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/in/webhook/", 405, "GET, HEAD"},  // a wildcard never matches an empty segment
      {"POST", "/in/webhook", 405, "GET, HEAD"},
      {"POST", "/in/webhook/a/b", 405, "GET, HEAD"},
      {"POST", "/in/ntfy", 200, "ntfyJSON POST"},
      {"PUT", "/in/ntfy", 200, "ntfyJSON PUT"},
      {"POST", "/ntfy", 200, "ntfyJSON POST"},
      {"PUT", "/ntfy", 200, "ntfyJSON PUT"},
      {"GET", "/in/ntfy", 200, "root GET"},
      {"DELETE", "/in/ntfy", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/in/ntfy/", 405, "GET, HEAD"},
      {"POST", "/in/ntfy/alerts", 200, "ntfyTopic POST topic=alerts"},
      {"PUT", "/in/ntfy/alerts", 200, "ntfyTopic PUT topic=alerts"},
      {"POST", "/ntfy/alerts", 200, "ntfyTopic POST topic=alerts"},
      {"PUT", "/ntfy/alerts", 200, "ntfyTopic PUT topic=alerts"},
      {"GET", "/in/ntfy/alerts", 200, "root GET"},  // the topic path itself has no GET route
      {"GET", "/in/ntfy/alerts/trigger", 200, "ntfyTrigger GET topic=alerts"},
      {"GET", "/in/ntfy/alerts/send", 200, "ntfyTrigger GET topic=alerts"},
      {"GET", "/in/ntfy/alerts/publish", 200, "ntfyTrigger GET topic=alerts"},
      {"GET", "/in/ntfy/a%2Fb/trigger", 200, "ntfyTrigger GET topic=a/b"},
      {"HEAD", "/ntfy/alerts/trigger", 200, "ntfyTrigger HEAD topic=alerts"},
      {"GET", "/ntfy/alerts/send", 200, "ntfyTrigger GET topic=alerts"},
      {"GET", "/ntfy/alerts/publish", 200, "ntfyTrigger GET topic=alerts"},
      {"POST", "/in/ntfy/alerts/trigger", 405, "GET, HEAD"},
      {"GET", "/in/ntfy/alerts/other", 200, "root GET"},
      {"POST", "/in/gotify/message", 200, "gotify POST"},
      {"POST", "/message", 200, "gotify POST"},
      {"GET", "/message", 200, "root GET"},
      {"PUT", "/message", 405, "GET, HEAD, POST"},
      {"GET", "/", 200, "root GET"},
      {"GET", "/favicon.ico", 200, "root GET"},
      {"GET", "/?a=1", 200, "root GET"},
      {"DELETE", "/favicon.ico", 405, "GET, HEAD"},
      {"OPTIONS", "/", 405, "GET, HEAD"},
      // Clean-path redirects, for every method, keeping the query.
      {"GET", "//healthz", 301, "/healthz"},
      {"GET", "/a/../healthz?x=1", 301, "/healthz?x=1"},
      {"POST", "/in//webhook/alarm", 301, "/in/webhook/alarm"},
      {"GET", "/ui/./api/../", 301, "/ui/"},
      {"GET", "/ui/..", 301, "/"},
      {"GET", "/..", 301, "/"},
      {"GET", "//ui", 301, "/ui/"},  // one hop: cleaned and given its slash
      {"GET", "", 301, "/"},
      // Escaped dots are no path syntax; the segment is simply unknown.
      {"GET", "/%2e%2e/healthz", 200, "root GET"},
  };
  const Mux mux = serviceRoutes();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const Response response = mux.serve(makeRequest(c.method, c.target));
    EXPECT_EQ(response.status, c.status);
    switch (c.status) {
      case 200:
        EXPECT_EQ(response.body, c.expect);
        break;
      case 301:
        EXPECT_EQ(response.headers.get("Location"), c.expect);
        break;
      case 405:
        EXPECT_EQ(response.headers.get("Allow"), c.expect);
        break;
    }
  }
}

TEST(Mux, OwnRepliesHaveTheirShape) {
  const Mux mux = serviceRoutes();
  const Response notAllowed = mux.serve(makeRequest("POST", "/healthz"));
  EXPECT_EQ(notAllowed.body, "Method Not Allowed\n");
  EXPECT_EQ(notAllowed.headers.get("Content-Type"), "text/plain; charset=utf-8");

  const Response moved = mux.serve(makeRequest("GET", "/ui"));
  EXPECT_EQ(moved.body, "<a href=\"/ui/\">Moved Permanently</a>.\n");
  EXPECT_EQ(moved.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(mux.serve(makeRequest("POST", "//message")).body, "");  // no HTML for a POST

  Mux bare;
  ASSERT_TRUE(bare.handle("GET /only", echo("only")));
  const Response missing = bare.serve(makeRequest("GET", "/other"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(Mux, WorksAsAHandlerCopy) {
  const Handler handler = serviceRoutes();
  EXPECT_EQ(handler(makeRequest("POST", "/ntfy/x")).body, "ntfyTopic POST topic=x");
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
