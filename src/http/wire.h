// Replies on the wire: the status line and header block of a Response, with the
// framing headers the server owns (Content-Length, Connection, Date). Internal to
// the engine.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/response.h"

namespace kestrune::http {

struct Framing {
  bool http10 = false;                  // answer an HTTP/1.0 request in its version
  bool close = false;                   // the connection ends after this reply
  std::optional<size_t> contentLength;  // absent for statuses that carry no body
};

// Whether a reply with this status may carry a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// "HTTP/1.1 200 OK\r\n", the handler's headers and the framing headers, then the
// blank line. Header fields with invalid names are dropped and line breaks inside
// values become blanks, so that no handler can split a reply. The handler's own
// Content-Length, Transfer-Encoding and Connection fields give way to the framing.
std::string formatHead(const Response& response, const Framing& framing,
                       std::chrono::system_clock::time_point now);
// formatHead appended to `out`, for a connection that reuses its buffer.
void appendHead(std::string& out, const Response& response, const Framing& framing,
                std::chrono::system_clock::time_point now);

// The HTTP date: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::chrono::system_clock::time_point time);

}  // namespace kestrune::http
