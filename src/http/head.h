// The checks a request head passes before any handler sees it (Host, transfer
// coding, target form, Expect) and the Request they yield. Internal to the
// engine; apart from the connection so that it runs without sockets in tests.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <memory_resource>
#include <string_view>

#include "http/capped_body.h"
#include "http/request.h"

namespace kestrune::http {

// Its header fields come from the memory resource it is given, by default the heap.
using RequestParser = boost::beast::http::request_parser<CappedBody, std::pmr::polymorphic_allocator<char>>;

// What the server makes of one request head.
struct Head {
  Request request;              // method, target, path, raw query and header fields
  int refusal = 0;              // not 0: the status the server answers with on its own
  std::string_view detail;      // words added to a refusal's text; may be empty
  bool serverOptions = false;   // "OPTIONS *": the server answers with an empty 200 itself
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool http10 = false;
  bool keepAlive = false;  // the head allows another request on the connection
};

// The status refusing a request that the parser failed on with `ec` (431 for a head
// too large, else 400), or 0 when the error means the client stopped sending.
int parseErrorStatus(const boost::beast::error_code& ec);

// Checks the head that `parser` has read; requires parser.is_header_done().
Head checkHead(const RequestParser& parser);

// Where the scan of a request head's lines has got to; a fresh one for each request.
struct LineScan {
  size_t scanned = 0;    // bytes of the head looked at
  size_t lineStart = 0;  // where the line being read begins
  bool ended = false;    // the blank line that ends the head has been seen
};

// Whether the head at the start of `buffered` has a line, its line break not counted,
// longer than `limit` bytes; looks only at the bytes after those `scan` has seen and
// stops at the end of the head. A line still incomplete counts with what has come.
bool headLineTooLong(std::string_view buffered, LineScan& scan, size_t limit);

// Whether the unread bytes `buffered` of a chunked body are its last-chunk line
// ("0\r\n", maybe with an extension) and less than the two bytes that end the body,
// so that the reader must wait for more before handing them to the parser. Beast's
// parser (Boost 1.81) asserts that it never rereads that line with fewer than five
// bytes at hand, which a client sending slowly breaks; a build with assertions would
// end. The body cannot end before more bytes come, so waiting delays nothing.
bool lastChunkCut(std::string_view buffered);

}  // namespace kestrune::http
