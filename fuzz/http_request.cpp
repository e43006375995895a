// The engine's request reading fed raw bytes as a client would send them, in
// pieces whose size the first byte picks: Beast's parser with the server's
// limits, then the server's own checks of the head, then the capped body.
// Accepted requests carry a rooted path and a body within the cap; refusals
// carry one of the server's statuses.
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/escape.h"
#include "http/head.h"
#include "http/limits.h"

using namespace kestrune;
namespace bhttp = boost::beast::http;

namespace {

// Small, so that short inputs reach the truncation of long bodies.
constexpr size_t kBodyCap = 64;

// Feeds `wire` to `parser` `piece` bytes at a time, keeping what it has not taken
// yet and holding back a cut last chunk as the connection does; stops after the
// head when `headOnly`.
boost::beast::error_code feed(http::RequestParser& parser, std::string_view& wire, std::string& pending,
                              size_t piece, bool headOnly) {
  bool needMore = pending.empty();
  while (!parser.is_done() && !(headOnly && parser.is_header_done())) {
    if (needMore) {
      if (wire.empty()) return bhttp::error::partial_message;  // the client stopped sending
      const size_t n = std::min(piece, wire.size());
      pending.append(wire.substr(0, n));
      wire.remove_prefix(n);
    }
    if (parser.is_header_done() && parser.chunked() && http::lastChunkCut(pending)) {
      needMore = true;  // as the connection waits
      continue;
    }
    boost::beast::error_code ec;
    const size_t used = parser.put(boost::asio::buffer(pending), ec);
    pending.erase(0, used);
    if (ec && ec != bhttp::error::need_more) return ec;
    needMore = ec == bhttp::error::need_more || used == 0 || pending.empty();
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::string_view wire = fuzz::asText(data + 1, size - 1);
  std::string pending;

  // The input may hold several requests on one connection, read until one ends it.
  for (int requests = 0; requests < 8; ++requests) {
    http::RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(http::limits::kHeaderLimit));
    parser.body_limit(boost::none);
    parser.get().body().cap = kBodyCap;

    if (const auto ec = feed(parser, wire, pending, piece, true)) {
      const int status = http::parseErrorStatus(ec);
      fuzz::require(status == 0 || status == 400 || status == 431, "a head refused with an odd status");
      return 0;
    }
    const http::Head head = http::checkHead(parser);
    if (head.refusal != 0) {
      const int s = head.refusal;
      fuzz::require(s == 400 || s == 417 || s == 501, "a head refused with an odd status");
      return 0;
    }
    if (!head.serverOptions) {
      fuzz::require(head.request.path.starts_with('/'), "an accepted request without a rooted path");
      fuzz::require(http::validEscapes(head.request.path), "an accepted path with a broken escape");
    }
    const auto ec = feed(parser, wire, pending, piece, false);
    fuzz::require(parser.get().body().data.size() <= kBodyCap, "a body beyond the cap");
    if (ec) return 0;  // a refusal, a truncated body or the client leaving ends the connection
    if (!head.keepAlive) return 0;
  }
  return 0;
}
