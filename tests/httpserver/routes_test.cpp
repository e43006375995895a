// The service's route table through Server::Handler(): which handler or router
// reply each method and path gets, with the security headers on every reply.
#include <gtest/gtest.h>

#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;

TEST(Routes, AnswerEveryPathWithTheTableAndTheRouterRules) {
  testing::TestService service;
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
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
    const http::Response reply = service.handler()(makeRequest(c.method, c.target));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("Location"), c.location);
    EXPECT_EQ(reply.headers.get("Allow"), c.allow);
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(reply.headers.get("Referrer-Policy"), "no-referrer");
  }
}

}  // namespace
}  // namespace kestrune::httpserver
