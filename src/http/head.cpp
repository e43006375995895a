/*
 * Judges a request head. checkHead() copies it out of the parser into a Request, and the first
 * check that fails decides the refusal, so the order of the checks sets the status.
 * headLineTooLong() and lastChunkCut() look at raw buffered bytes instead, and parseErrorStatus()
 * turns a failure of the parser itself into a status.
 */
#include "http/head.h"

#include "http/headers.h"
#include "http/target.h"

namespace kestrune::http {
namespace {

namespace bhttp = boost::beast::http;

Head refused(Head head, int status, std::string_view detail = {}) {
  head.refusal = status;
  head.detail = detail;
  return head;
}

}  // namespace

int parseErrorStatus(const boost::beast::error_code& ec) {
  // Any code of Beast's HTTP category would do here; bad_method only serves to reach the category.
  // Socket errors belong to others and yield 0.
  const bool protocolError = ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
  // A connection that ended or was cut off by a time-out gets no reply.
  if (!protocolError || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  return 400;
}

Head checkHead(const RequestParser& parser) {
  const auto& message = parser.get();
  Head head;
  head.http10 = message.version() < 11;
  head.keepAlive = parser.keep_alive();
  Request& request = head.request;
  request.method = message.method_string();
  request.target = message.target();
  // Counting first lets add() fill the list without reallocating. It copies each field, so the
  // headers do not depend on the parser's storage.
  request.headers.reserve(static_cast<size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) request.headers.add(field.name_string(), field.value());

  if (!head.http10) {
    const size_t hosts = message.count(bhttp::field::host);
    if (hosts == 0) return refused(std::move(head), 400, "missing required Host header");
    if (hosts > 1) return refused(std::move(head), 400, "too many Host headers");
  }
  // A single field "gzip, chunked" is refused just as two separate fields are, since the whole
  // value must equal chunked.
  if (const auto codings = request.headers.values("Transfer-Encoding");
      !codings.empty() && (codings.size() > 1 || !equalFold(codings.front(), "chunked"))) {
    // A body in a coding we cannot undo has no length we can know, and guessing one
    // would let the next request start at a place another server would not agree on.
    return refused(std::move(head), 501, "unsupported transfer encoding");
  }
  if (request.target == "*") {
    // "OPTIONS *" asks about the server itself, not about a resource.
    if (request.method != "OPTIONS") return refused(std::move(head), 400);
    head.serverOptions = true;
    return head;
  }
  std::optional<Target> target = parseTarget(request.target);
  if (!target) return refused(std::move(head), 400);
  request.path = std::move(target->path);
  request.rawQuery = std::move(target->rawQuery);

  const bool hasBody = parser.chunked() || parser.content_length().value_or(0) > 0;
  const std::string_view expect = request.header("Expect");
  if (hasToken(expect, "100-continue")) {
    // With HTTP/1.0 or without a body the expectation is ignored, not refused.
    head.expectContinue = !head.http10 && hasBody;
  } else if (!expect.empty()) {
    return refused(std::move(head), 417);
  }
  return head;
}

bool headLineTooLong(std::string_view buffered, LineScan& scan, size_t limit) {
  while (!scan.ended) {
    const size_t end = buffered.find('\n', scan.scanned);
    if (end == std::string_view::npos) {
      // The next call resumes here, so a head arriving in small pieces is not searched again from
      // its start.
      scan.scanned = buffered.size();
      return buffered.size() - scan.lineStart > limit;
    }
    const std::string_view line = buffered.substr(scan.lineStart, end - scan.lineStart);
    if ((line.ends_with('\r') ? line.size() - 1 : line.size()) > limit) return true;
    // Once this is set, later calls return at once, so body bytes are not measured as lines.
    scan.ended = line == "\r" || line.empty();
    scan.lineStart = scan.scanned = end + 1;
  }
  return false;
}

bool lastChunkCut(std::string_view buffered) {
  // "0\r\n" and "0\r\n\r" must wait, while "0\r\n\r\n" has five bytes and passes.
  return buffered.size() < 5 && buffered.starts_with('0') && buffered.find("\r\n") != std::string_view::npos;
}

}  // namespace kestrune::http
