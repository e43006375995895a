/*
 * Checks the functions that build a response without a connection: path cleaning, the plain-text
 * and redirect constructors, and the formatting of the head that goes on the wire. Inputs and
 * expected bytes are literal, and the time is passed to formatHead, so the Date line does not
 * depend on the clock.
 */
#include "http/response.h"

#include <gtest/gtest.h>

#include "http/path.h"
#include "http/wire.h"

namespace kestrune::http {
namespace {

TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    const char* path;
    const char* want;
  };
  // A final slash survives only if the input ends in one: "/a/./" gives "/a/", but "/a/./b/."
  // gives "/a/b". ".." at the root stays at the root, and escaped dots are left as they are.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a///b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/./", "/a/"},
      {"/a/../b", "/b"},
      {"/../..", "/"},
      {"/a/b/../../", "/"},
      {"a/b", "/a/b"},
      {"/%2E%2E/x", "/%2E%2E/x"},
      {"/..a/b.", "/..a/b."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.want);
  }
}

TEST(Response, PlainTextEndsWithLineFeed) {
  const Response response = Response::plainText(400, "Passwort zu kurz");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "Passwort zu kurz\n");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
}

TEST(Response, RedirectsLikeABrowserExpects) {
  struct Case {
    const char* method;
    const char* path;
    const char* location;
    int status;
    const char* wantLocation;
    const char* wantBody;
  };
  // A relative location is resolved against the directory of the request path: "c?x=1" from "/a/b"
  // becomes "/a/c?x=1". Only the path is cleaned, the query is kept, and a URL with a scheme
  // passes through unchanged. The HTML body escapes "&" and quotes while the Location header does
  // not; bytes outside ASCII are percent-encoded there.
  const Case cases[] = {
      {"GET", "/", "/ui/", 302, "/ui/", "<a href=\"/ui/\">Found</a>.\n"},
      {"HEAD", "/", "/ui/", 302, "/ui/",
       "<a href=\"/ui/\">Found</a>.\n"},  // the server sends only its length
      {"POST", "/login", "/ui/", 303, "/ui/", ""},
      {"GET", "/a/b", "c?x=1", 303, "/a/c?x=1", "<a href=\"/a/c?x=1\">See Other</a>.\n"},
      {"GET", "/a/b/", "../c/", 301, "/a/c/", "<a href=\"/a/c/\">Moved Permanently</a>.\n"},
      {"GET", "/", "/x/./y//z?q=a&b=\"", 302, "/x/y/z?q=a&b=\"",
       "<a href=\"/x/y/z?q=a&amp;b=&#34;\">Found</a>.\n"},
      {"GET", "/", "https://example.org/a/../b", 302, "https://example.org/a/../b",
       "<a href=\"https://example.org/a/../b\">Found</a>.\n"},
      {"POST", "/",
       "/stra\xC3\x9F"
       "e",
       303, "/stra%C3%9Fe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.location);
    Request request;
    request.method = c.method;
    request.path = c.path;
    const Response response = Response::redirect(request, c.location, c.status);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("Location"), c.wantLocation);
    EXPECT_EQ(response.body, c.wantBody);
    // The std::string makes this compare text instead of pointers. A content type is expected only
    // where there is an HTML body.
    EXPECT_EQ(response.headers.has("Content-Type"), c.method != std::string("POST"));
  }
}

TEST(Wire, FormatsTheHeadAndGuardsItsFraming) {
  Response response;
  response.status = 201;
  // CR and LF each become a space, hence the two spaces in the expected line, so the value cannot
  // start a header line of its own. Spaces around the value are trimmed.
  response.headers.add("X-Note", " two\r\nSet-Cookie: evil=1 ");
  response.headers.add("Bad Name", "dropped");
  // Both framing headers set here lose to the framing argument, which yields a length of 5 and
  // "close".
  response.headers.add("Content-Length", "999");
  response.headers.add("Connection", "keep-alive");
  const auto epoch = std::chrono::system_clock::time_point{};
  EXPECT_EQ(formatHead(response, {.http10 = false, .close = true, .contentLength = 5}, epoch),
            "HTTP/1.1 201 Created\r\n"
            "X-Note: two  Set-Cookie: evil=1\r\n"
            "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n"
            "Content-Length: 5\r\n"
            "Connection: close\r\n\r\n");

  // An unknown status gets a substitute phrase, a Date already present is not doubled, and without
  // a length no Content-Length is written. HTTP/1.0 needs keep-alive spelled out.
  Response bare;
  bare.status = 299;
  bare.headers.set("Date", "kept");
  EXPECT_EQ(formatHead(bare, {.http10 = true, .close = false, .contentLength = std::nullopt}, epoch),
            "HTTP/1.0 299 status code 299\r\nDate: kept\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_FALSE(bodyAllowed(204));
  EXPECT_FALSE(bodyAllowed(304));
  EXPECT_TRUE(bodyAllowed(200));
}

}  // namespace
}  // namespace kestrune::http
