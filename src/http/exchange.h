// The storage of one request on a connection, from its first byte until its reply has
// been written: the bytes read, the parser, the request handlers see and the reply on
// the wire. A connection holds an exchange only while a request is under way; between
// requests it hands it to its event loop's pool, which lends it to the next connection
// that gets bytes. So a busy loop reuses the same storage request after request, and
// thousands of idle connections hold none. Internal to the server.
#pragma once

#include <array>
#include <boost/asio/execution_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "http/head.h"
#include "http/limits.h"
#include "http/request.h"

namespace kestrune::http {

// Cancels the request being handled when the server stops.
struct CancelOnStop {
  std::stop_source cancel;
  void operator()() noexcept { cancel.request_stop(); }
};

struct Exchange {
  using SteadyClock = std::chrono::steady_clock;

  // Bytes read and not yet parsed: the rest of this request and maybe the start of the
  // next, which keeps the exchange with its connection.
  boost::beast::flat_buffer buffer;

  // The request being read or handled. The parser's header fields live in the arena,
  // in the exchange's own space as long as the head fits, and are let go at once
  // before the next request.
  alignas(std::max_align_t) std::array<std::byte, limits::kFieldSpace> fieldSpace;
  std::pmr::monotonic_buffer_resource arena{fieldSpace.data(), fieldSpace.size()};
  std::optional<RequestParser> parser;
  LineScan scan;
  Request request;  // its body's storage goes to the next request's parser
  SteadyClock::time_point requestStart;
  SteadyClock::time_point writeDeadline;
  bool http10 = false;
  bool head = false;
  bool keepAlive = false;
  std::stop_source cancel{std::nostopstate};
  std::optional<std::stop_callback<CancelOnStop>> cancelOnStop;  // while deferred work runs

  // The reply being written.
  std::string replyHead;
  std::string replyBody;
  bool closeAfterReply = false;

  // A fresh parser for the next request, on the arena and the last body's storage.
  RequestParser& newParser();
};

// The exchanges of one event loop that no connection holds now. A service of the loop's
// io_context, so it lives as long as the loop; used only on the loop's own thread.
class ExchangePool : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit ExchangePool(boost::asio::execution_context& context) : service(context) {}

  // An exchange with no request in it and an empty buffer of at most `bufferLimit` bytes.
  std::unique_ptr<Exchange> take(size_t bufferLimit);
  // Takes back an exchange whose request has ended; what it held goes, storage too
  // large to keep goes back to the allocator, and beyond the pool's bound all of it does.
  void give(std::unique_ptr<Exchange> exchange);

 private:
  void shutdown() override {}

  std::vector<std::unique_ptr<Exchange>> free_;
};

}  // namespace kestrune::http
