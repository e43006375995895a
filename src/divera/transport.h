// The HTTP exchanges under the client, on libcurl: http and https only, one overall
// time-out each, replies cut at kMaxReplyBytes, cancellation at once. Exchanges run
// on libcurl multi handles driven by event loops, so that thousands of calls waiting
// for Divera hold sockets and timers, never a thread each: one loop on a thread of the
// transport's own, and one on every thread that runs an event loop of its own and has
// bound a LoopCalls to it, for the calls that thread starts. Each handle keeps idle
// connections and the DNS and TLS session caches for later calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "divera/client.h"
#include "divera/outgoing.h"

namespace boost::asio {
class io_context;
}

namespace kestrune::divera {

// Safe for use from any number of threads.
class Transport {
 public:
  // Takes the result of an exchange; called exactly once, and must not block.
  using Done = std::move_only_function<void(Result)>;

  // Starts the loop's thread.
  Transport();
  // Ends the exchanges still running on the transport's own loop as cancelled, then the
  // loop; no call may start meanwhile. Exchanges on a LoopCalls do not refer to the
  // transport and may outlive it.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts sending `method` to `out.url` with `body` (none: no body) as
  // application/json and returns at once. The exchange runs on the loop of the calling
  // thread's LoopCalls when it has one, and `done` gets the result on that thread;
  // otherwise on the transport's own loop and thread. Never before start returns (only
  // a transport that could not start its thread answers on the calling thread). Any
  // status is a success here; a failure leaves the response empty, names the URL only
  // as `out.shownURL` and has the kind of what failed (client.h lists them). Whether
  // the whole request went out is recorded either way. A fired `stop` ends the
  // exchange as cancelled.
  void start(std::stop_token stop, std::string_view method, const Outgoing& out,
             std::optional<std::string> body, Done done);

  // The exchange start would make, waited for on the calling thread; it runs on the
  // transport's own loop from any thread, one with a LoopCalls included, which it blocks.
  Result send(std::stop_token stop, std::string_view method, const Outgoing& out,
              std::optional<std::string> body);

  // Hands `result` to `done` as start would hand the result of an exchange.
  void answer(Result result, Done done);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// Divera calls on the event loop of the thread that starts them. While a LoopCalls lives
// on a thread that runs `loop` (an HTTP server's I/O thread, say), the exchanges that
// thread starts with Transport::start, of any transport, go out on a multi handle of
// this LoopCalls driven by `loop`: their socket events, their results and whatever
// those start next happen on that thread, and no other thread is woken for them.
class LoopCalls {
 public:
  // Binds the calling thread, which runs `loop` and no other loop while this lives.
  explicit LoopCalls(boost::asio::io_context& loop);
  // On the same thread, once `loop` has stopped for good but still exists: ends the
  // exchanges still running on it as cancelled (what their results start goes to the
  // transports' own loops) and closes the connections kept for reuse.
  ~LoopCalls();
  LoopCalls(const LoopCalls&) = delete;
  LoopCalls& operator=(const LoopCalls&) = delete;

 private:
  friend class Transport;
  struct Local;
  static thread_local Local* here_;  // of the calling thread, if it has one
  std::unique_ptr<Local> local_;
  Local* outer_;  // bound to the thread before this one, and again after it
};

}  // namespace kestrune::divera
