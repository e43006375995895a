// The service's route table: which row or router reply each method and path gets,
// through the real table with its handlers tagged, and through Server::Handler()
// with the real handlers and the security headers on every reply.
#include <gtest/gtest.h>

#include "support/admin_session.h"
#include "support/route_cases.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;

// `table` with each handler replaced by one that answers with its row's pattern, the
// method it saw and its path values, so that a reply names the row that took it.
std::vector<Route> tagged(std::vector<Route> table) {
  // The table was passed by value, so the handlers are replaced in this copy and the server's own
  // rows stay as they are.
  for (Route& route : table) {
    // The lambda owns a copy of the pattern as a string, because the handler is called after this
    // function has returned.
    route.handler = [pattern = std::string(route.pattern)](const http::Request& request) {
      http::Response response;
      response.body = pattern + ": " + request.method;
      // Walks from one opening brace to the next. In GET /in/ntfy/{topic}/trigger the braces stand
      // at 13 and 19, so the name starts at 14 and is 19 - 13 - 1 = 5 characters long: topic.
      for (size_t open = pattern.find('{'); open != std::string::npos; open = pattern.find('{', open + 1)) {
        const std::string name = pattern.substr(open + 1, pattern.find('}', open) - open - 1);
        if (name == "$") continue;  // "{$}" is no wildcard
        // Shows the value as the router hands it over, so the cases can tell a decoded a/b from
        // the a%2Fb in the path.
        response.body += " " + name + "=" + std::string(request.pathValue(name));
      }
      return response;
    };
  }
  return table;
}

TEST(RouteTable, RoutesEveryPathToItsRow) {
  const testing::AdminSession admin;
  // The real patterns with tagged handlers: routing is tested as the service does it, but no
  // handler reads the journal, hashes a password or calls Divera.
  const http::Handler router = admin.server().router(tagged(admin.server().routes()));
  // The last column depends on the status: the tag for 200, the allowed methods for 405 and the
  // target for 301. GET / takes GET and HEAD for paths without a closer row, so a GET on a path
  // that has just a POST row lands there instead of getting 405. The rows ending in {$} match the
  // root alone: OPTIONS on / lists POST and PUT as well, DELETE on /favicon.ico does not.
  const testing::RouteCase cases[] = {
      {"GET", "/healthz", 200, "GET /healthz: GET"},
      {"HEAD", "/healthz", 200, "GET /healthz: HEAD"},  // GET answers HEAD
      {"POST", "/healthz", 405, "GET, HEAD"},
      {"get", "/healthz", 405, "GET, HEAD"},  // methods are case-sensitive
      {"POST", "/login", 200, "POST /login: POST"},
      {"GET", "/login", 200, "GET /login: GET"},
      {"POST", "/logout", 200, "POST /logout: POST"},
      {"GET", "/logout", 200, "GET /: GET"},
      {"GET", "/ui/", 200, "GET /ui/: GET"},
      {"GET", "/ui/deeper/page.js", 200, "GET /ui/: GET"},
      {"GET", "/ui/api", 200, "GET /ui/: GET"},
      {"GET", "/ui/api/config/", 200, "GET /ui/: GET"},  // the literal route has no slash
      {"GET", "/ui/api/preview", 200, "GET /ui/: GET"},  // only POST has its own route
      {"GET", "/ui", 301, "/ui/"},                       // subtree root without its slash
      {"HEAD", "/ui", 301, "/ui/"},
      {"GET", "/ui?tab=2&x", 301, "/ui/?tab=2&x"},  // the query is kept
      {"POST", "/ui", 405, "GET, HEAD"},
      {"GET", "/ui/api/config", 200, "GET /ui/api/config: GET"},
      {"PUT", "/ui/api/config", 200, "PUT /ui/api/config: PUT"},
      {"DELETE", "/ui/api/config", 405, "GET, HEAD, PUT"},
      {"PUT", "/ui/api/config/", 405, "GET, HEAD"},
      {"GET", "/ui/api/divera247/catalog", 200, "GET /ui/api/divera247/catalog: GET"},
      {"POST", "/ui/api/preview", 200, "POST /ui/api/preview: POST"},
      {"GET", "/ui/api/vocabulary", 200, "GET /ui/api/vocabulary: GET"},
      {"POST", "/ui/password", 200, "POST /ui/password: POST"},
      {"POST", "/ui/sessions/end", 200, "POST /ui/sessions/end: POST"},
      {"GET", "/ui/sessions/end", 200, "GET /ui/: GET"},
      {"POST", "/ui/test-divera", 200, "POST /ui/test-divera: POST"},
      {"POST", "/in/webhook/alarm", 200, "POST /in/webhook/{channel}: POST channel=alarm"},
      {"PUT", "/in/webhook/alarm", 200, "PUT /in/webhook/{channel}: PUT channel=alarm"},
      {"POST", "/in/webhook/a%2Fb", 200, "POST /in/webhook/{channel}: POST channel=a/b"},  // split first
      {"POST", "/in/webhook/Feuer%20Halle+2", 200, "POST /in/webhook/{channel}: POST channel=Feuer Halle+2"},
      {"POST", "/in/webhook/%2F", 200, "POST /in/webhook/{channel}: POST channel=/"},
      {"GET", "/in/webhook/alarm", 200, "GET /: GET"},
      {"HEAD", "/in/webhook/alarm", 200, "GET /: HEAD"},
      {"DELETE", "/in/webhook/alarm", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/in/webhook/", 405, "GET, HEAD"},  // a wildcard never matches an empty segment
      {"POST", "/in/webhook", 405, "GET, HEAD"},
      {"POST", "/in/webhook/a/b", 405, "GET, HEAD"},
      {"POST", "/in/ntfy", 200, "POST /in/ntfy: POST"},
      {"PUT", "/in/ntfy", 200, "PUT /in/ntfy: PUT"},
      {"POST", "/ntfy", 200, "POST /ntfy: POST"},
      {"PUT", "/ntfy", 200, "PUT /ntfy: PUT"},
      {"GET", "/in/ntfy", 200, "GET /: GET"},
      {"DELETE", "/in/ntfy", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/in/ntfy/", 405, "GET, HEAD"},
      {"POST", "/in/ntfy/alerts", 200, "POST /in/ntfy/{topic}: POST topic=alerts"},
      {"PUT", "/in/ntfy/alerts", 200, "PUT /in/ntfy/{topic}: PUT topic=alerts"},
      {"POST", "/ntfy/alerts", 200, "POST /ntfy/{topic}: POST topic=alerts"},
      {"PUT", "/ntfy/alerts", 200, "PUT /ntfy/{topic}: PUT topic=alerts"},
      {"GET", "/in/ntfy/alerts", 200, "GET /: GET"},  // the topic path itself has no GET route
      {"GET", "/in/ntfy/alerts/trigger", 200, "GET /in/ntfy/{topic}/trigger: GET topic=alerts"},
      {"GET", "/in/ntfy/alerts/send", 200, "GET /in/ntfy/{topic}/send: GET topic=alerts"},
      {"GET", "/in/ntfy/alerts/publish", 200, "GET /in/ntfy/{topic}/publish: GET topic=alerts"},
      {"GET", "/in/ntfy/a%2Fb/trigger", 200, "GET /in/ntfy/{topic}/trigger: GET topic=a/b"},
      {"HEAD", "/ntfy/alerts/trigger", 200, "GET /ntfy/{topic}/trigger: HEAD topic=alerts"},
      {"GET", "/ntfy/alerts/send", 200, "GET /ntfy/{topic}/send: GET topic=alerts"},
      {"GET", "/ntfy/alerts/publish", 200, "GET /ntfy/{topic}/publish: GET topic=alerts"},
      {"POST", "/in/ntfy/alerts/trigger", 405, "GET, HEAD"},
      {"GET", "/in/ntfy/alerts/other", 200, "GET /: GET"},
      {"POST", "/in/gotify/message", 200, "POST /in/gotify/message: POST"},
      {"POST", "/message", 200, "POST /message: POST"},
      {"GET", "/message", 200, "GET /: GET"},
      {"PUT", "/message", 405, "GET, HEAD, POST"},
      {"GET", "/", 200, "GET /: GET"},
      {"GET", "/favicon.ico", 200, "GET /: GET"},
      {"GET", "/?a=1", 200, "GET /: GET"},
      {"DELETE", "/favicon.ico", 405, "GET, HEAD"},
      {"OPTIONS", "/", 405, "GET, HEAD, POST, PUT"},
      {"POST", "/", 200, "POST /{$}: POST"},  // ntfy's JSON publishing on the root
      {"PUT", "/", 200, "PUT /{$}: PUT"},
      {"POST", "/favicon.ico", 405, "GET, HEAD"},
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
      {"GET", "/%2e%2e/healthz", 200, "GET /: GET"},
  };
  const std::string session = admin.sessionToken();
  testing::expectRoutes(
      [&](const char* method, const char* target) {
        http::Request request = testing::makeRequest(std::string(method), target);
        testing::addSession(request, session);  // so that the gated rows answer themselves
        // The router returns a Reply, which may still have work to do; resolve turns it into the
        // finished response that can be compared.
        return http::resolve(router(request));
      },
      cases);
}

// Only work that may block leaves the I/O thread: password hashing, saving the file,
// reading the journal, calls to Divera. An ingress request decides on its own snapshot
// of the configuration.
TEST(RouteTable, HandsOnlyBlockingWorkToTheWorkers) {
  // Runs requests through the real handler and looks at whether the reply is finished at once or
  // left to a worker. The configuration has one rule and one token, so that the ingress cases can
  // differ in a single point: a wrong token, a channel without a rule, or a message that goes to
  // Divera.
  testing::AdminSession admin;
  const auto status = admin.store().Update([](config::Config& cfg) -> base::Status {
    // The star stands for all channels, so hook-token opens the channel other too. That case then
    // ends at the missing rule and not at the token.
    cfg.Ingress.WebhookTokens = config::TokenMap{{"*", "hook-token"}};
    config::Mapping alarm;
    alarm.ID = "alarm";
    alarm.Enabled = true;
    alarm.Target = "alarm";
    // Anchored at both ends, so the channel alarm matches and other does not.
    alarm.ChannelRegex = "^alarm$";
    cfg.Mappings = std::vector{alarm};
    return {};
  });
  // Without the rule and the token the ingress cases below would say nothing, so the test stops
  // here with the error text.
  ASSERT_TRUE(status) << status.error().text();
  const http::Handler handler = admin.server().Handler();
  const std::string session = admin.sessionToken();
  // blocks is the expectation; dryRun is a setting made before the request, since it decides
  // whether an ingress message leads to a call.
  struct Case {
    const char* method;
    const char* target;
    bool dryRun;
    bool blocks;
  };
  // The GET routes split as well: reading the configuration or the vocabulary is answered at once,
  // while the journal and the catalog wait for the database and for Divera. The preview renders
  // templates without sending, so it stays on the I/O thread.
  const Case cases[] = {
      {"GET", "/healthz", true, false},
      {"GET", "/login", true, false},
      {"GET", "/login.css", true, false},
      {"GET", "/metrics", true, false},
      {"GET", "/ui/", true, false},
      {"GET", "/ui/api/config", true, false},
      {"GET", "/ui/api/vocabulary", true, false},
      {"POST", "/ui/api/preview", true, false},
      {"POST", "/login", true, true},
      {"POST", "/logout", true, true},  // saves the ended session
      {"POST", "/ui/password", true, true},
      {"POST", "/ui/sessions/end", true, true},
      {"GET", "/ui/api/journal", true, true},  // reads the database
      {"PUT", "/ui/api/config", true, true},
      {"GET", "/ui/api/divera247/catalog", true, true},
      {"POST", "/ui/test-divera", true, true},
      {"POST", "/in/webhook/alarm", true, false},                    // a dry run sends nothing
      {"POST", "/in/webhook/alarm?token=wrong", false, false},       // refused at once
      {"POST", "/in/webhook/other?token=hook-token", false, false},  // nothing matches
      {"POST", "/in/webhook/alarm?token=hook-token", false, true},   // a call to Divera
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.dryRun ? " (dry run)" : ""));
    // The store keeps its settings from one case to the next, so the flag is set anew each time
    // and the order of the cases does not matter.
    ASSERT_TRUE(admin.store().Update([&](config::Config& cfg) -> base::Status {
      cfg.Divera.DryRun = c.dryRun;
      return {};
    }));
    // The same body goes to all routes, though several of them expect JSON or a form. That does no
    // harm here, as status and body are not looked at.
    http::Request request = testing::makeRequest(std::string(c.method), c.target, "Brand");
    // The gated rows need a session to get as far as their own work. Without one they would be
    // refused before it shows whether they block.
    testing::addSession(request, session);
    const http::Reply reply = handler(request);
    // Checked from both sides: a reply is either ready or marked as blocking. One that is neither
    // ready nor marked would pass one of the two checks and fail the other. The reply is not
    // resolved here.
    EXPECT_EQ(!reply.ready(), c.blocks);
    EXPECT_EQ(reply.blocks(), c.blocks);
  }
}

TEST(RouteTable, GatesEveryRowBelowTheAdminPageAndNoOther) {
  const testing::AdminSession admin;
  for (const Route& route : admin.server().routes()) {
    SCOPED_TRACE(route.pattern);
    // Cuts off the method: in GET /ui/api/config the blank is at 3, so the path starts at 4. For a
    // pattern without a method find gives npos, adding 1 wraps to 0 and the whole pattern is taken
    // as the path.
    const std::string_view path = route.pattern.substr(route.pattern.find(' ') + 1);
    // Works both ways: a new row below /ui/ that lacks the flag fails, and so does a gated row
    // elsewhere, such as /login, which has to be reachable without a session.
    EXPECT_EQ(route.gated, path.starts_with("/ui/"));
  }
}

// The counterpart to RoutesEveryPathToItsRow with the real handlers. No session or token is sent,
// so ingress rows that find their channel or topic in the path answer 401, and GET paths without a
// row of their own redirect to the admin page.
TEST(Routes, AnswerEveryPathWithTheTableAndTheRouterRules) {
  testing::TestService service;
  // The exact bytes with the closing newline, shared by the webhook, ntfy and gotify rows, so the
  // reply does not differ between the senders' protocols.
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  // An empty location or allow is an expectation too: the reply must not carry that header. An
  // empty body, in contrast, means that the body is not checked. The ntfy JSON rows get 400 and
  // not 401 for their empty request, so the body is read before a token is asked for. The HEAD
  // case for publish expects the full text, because the handler's response still has its body at
  // this point.
  const struct {
    const char* name;
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view location;
    std::string_view allow;
    std::string_view body;  // checked when not empty
  } cases[] = {
      {"health", "GET", "/healthz", 200, "", "", ""},
      {"health by HEAD", "HEAD", "/healthz", 200, "", "", ""},
      {"health by POST", "POST", "/healthz", 405, "", "GET, HEAD", "Method Not Allowed\n"},
      {"root", "GET", "/?q=1", 302, "/ui/", "", ""},
      {"root by HEAD", "HEAD", "/", 302, "/ui/", "", ""},
      {"unknown path", "GET", "/favicon.ico", 302, "/ui/", "", ""},
      {"unknown path by POST", "POST", "/favicon.ico", 405, "", "GET, HEAD", ""},
      {"cleaned path", "GET", "/in/../healthz?x=1", 301, "/healthz?x=1", "", ""},
      {"repeated slashes", "POST", "//in//webhook/alarm", 301, "/in/webhook/alarm", "", ""},
      {"webhook by POST", "POST", "/in/webhook/alarm", 401, "", "", unauthorized},
      {"webhook by PUT", "PUT", "/in/webhook/alarm", 401, "", "", unauthorized},
      {"webhook by GET", "GET", "/in/webhook/alarm", 302, "/ui/", "", ""},
      {"webhook by DELETE", "DELETE", "/in/webhook/alarm", 405, "", "GET, HEAD, POST, PUT", ""},
      {"webhook without channel", "POST", "/in/webhook/", 405, "", "GET, HEAD", ""},
      {"webhook below a channel", "POST", "/in/webhook/a/b", 405, "", "GET, HEAD", ""},
      {"ntfy json by POST", "POST", "/in/ntfy", 400, "", "", "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json by PUT", "PUT", "/ntfy", 400, "", "", "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json by DELETE", "DELETE", "/ntfy", 405, "", "GET, HEAD, POST, PUT", ""},
      {"ntfy topic by POST", "POST", "/in/ntfy/alarm", 401, "", "", unauthorized},
      {"ntfy topic by PUT", "PUT", "/ntfy/alarm", 401, "", "", unauthorized},
      {"ntfy topic by GET", "GET", "/ntfy/alarm", 302, "/ui/", "", ""},
      {"ntfy empty topic", "POST", "/in/ntfy/", 405, "", "GET, HEAD", ""},
      {"ntfy trigger", "GET", "/in/ntfy/alarm/trigger", 401, "", "", unauthorized},
      {"ntfy send", "GET", "/in/ntfy/alarm/send", 401, "", "", unauthorized},
      {"ntfy publish", "GET", "/in/ntfy/alarm/publish", 401, "", "", unauthorized},
      {"ntfy trigger, short prefix", "GET", "/ntfy/alarm/trigger", 401, "", "", unauthorized},
      {"ntfy send, short prefix", "GET", "/ntfy/alarm/send", 401, "", "", unauthorized},
      {"ntfy publish, short prefix", "HEAD", "/ntfy/alarm/publish", 401, "", "", unauthorized},
      {"ntfy trigger by POST", "POST", "/ntfy/alarm/trigger", 405, "", "GET, HEAD", ""},
      {"ntfy other suffix", "GET", "/ntfy/alarm/other", 302, "/ui/", "", ""},
      {"gotify", "POST", "/message", 401, "", "", unauthorized},
      {"gotify, long path", "POST", "/in/gotify/message", 401, "", "", unauthorized},
      {"gotify by PUT", "PUT", "/message", 405, "", "GET, HEAD, POST", ""},
      {"gotify long path by PUT", "PUT", "/in/gotify/message", 405, "", "GET, HEAD, POST", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the handler directly, without a network connection, and one service answers all cases,
    // as none of these requests changes its configuration.
    const http::Response reply = service.handler()(makeRequest(c.method, c.target));
    EXPECT_EQ(reply.status, c.status);
    // A header that is absent compares equal to the empty string here, which lets these two checks
    // run for all statuses without a condition.
    EXPECT_EQ(reply.headers.get("Location"), c.location);
    EXPECT_EQ(reply.headers.get("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Inside the loop on purpose: redirects, 401 and 405 replies must carry the three headers just
    // like the pages, including those the router answers without calling a row's handler.
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.headers.get("Referrer-Policy"), "no-referrer");
  }
}

}  // namespace
}  // namespace kestrune::httpserver
