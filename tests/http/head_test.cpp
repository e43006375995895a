/*
 * Checks how checkHead judges a parsed request head, and that headLineTooLong notices an overlong
 * line while the bytes are still coming in. In the first test each raw request goes through a
 * fresh parser into checkHead, whose Head holds either a refusal status or the accepted request
 * with its flags. The second test needs no parser: it appends pieces to a growing buffer and asks
 * again after each one.
 */
#include "http/head.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>
#include <vector>

#include "http/target.h"

namespace kestrune::http {
namespace {

// The head of `wire` as the server checks it; the parser must take the whole head.
Head check(std::string_view wire) {
  RequestParser parser;
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  EXPECT_TRUE(parser.is_header_done()) << ec.message();
  return checkHead(parser);
}

TEST(Head, ChecksTheHeadBeforeAnyHandler) {
  struct Case {
    const char* name;
    std::string wire;
    // The HTTP status to refuse with, or 0 when the head is accepted.
    int refusal;
    const char* path;
  };
  const Case cases[] = {
      {"origin form", "GET /a/b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n", 0, "/a/b"},
      {"absolute form", "GET http://t/a%2Fb?x HTTP/1.1\r\nHost: t\r\n\r\n", 0, "/a%2Fb"},
      // An absolute URI's empty path is the root.
      {"absolute without path", "GET http://t HTTP/1.1\r\nHost: t\r\n\r\n", 0, "/"},
      {"absolute without authority", "GET htt:://t/a?b HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"opaque", "GET mailto:a@b HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"malformed port", "GET p://::t/a HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, ""},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400, ""},
      {"HTTP/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", 0, "/"},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501, ""},
      {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: x\r\n\r\n", 417, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Head head = check(c.wire);
    EXPECT_EQ(head.refusal, c.refusal);
    // A refused head has its path left unchecked, so the empty paths in those rows are only
    // placeholders.
    if (c.refusal == 0) {
      EXPECT_EQ(head.request.path, c.path);
    }
  }

  const Head continued =
      check("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-Continue\r\n\r\n");
  // The expectation is matched in any case, as the capital C in the request shows.
  EXPECT_TRUE(continued.expectContinue);
  EXPECT_TRUE(continued.keepAlive);
  const Head options = check("OPTIONS * HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(options.serverOptions);
  EXPECT_TRUE(options.http10);
  // Neither request has a Connection header, so the version decides: HTTP/1.1 stays open, HTTP/1.0
  // does not.
  EXPECT_FALSE(options.keepAlive);
}

TEST(Head, FindsLinesTooLongAsTheyArrive) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // as they arrive
    bool tooLong;                     // with a limit of 8 bytes
  };
  const Case cases[] = {
      {"every line fits", {"GET /ab\r\nA: 1234\r\n\r\n"}, false},
      {"exactly the limit", {"12345678\r\n\r\n"}, false},
      {"one over", {"123456789\r\n\r\n"}, true},
      {"a later line, in pieces", {"GET /\r\nX-Lo", "ng: 12", "3\r\n\r\n"}, true},
      {"an unfinished line", {"GET /\r\n", "X-Long: 12"}, true},
      // Only the head counts; the body after its blank line may have any lines.
      {"a long body line", {"GET /\r\n\r\n", "a body line longer than eight"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One scan per case, passed to each call along with the whole buffer so far.
    LineScan scan;
    std::string buffered;
    bool tooLong = false;
    for (const std::string& piece : c.pieces) {
      buffered += piece;
      // The line end does not count towards the limit: 8 characters before CRLF pass, 9 fail. A
      // line need not be finished to fail, as "X-Long: 12" already has 10. Once true, the result
      // sticks and no further scan is made.
      tooLong = tooLong || headLineTooLong(buffered, scan, 8);
    }
    EXPECT_EQ(tooLong, c.tooLong);
  }
}

}  // namespace
}  // namespace kestrune::http
