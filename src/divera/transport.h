// The HTTP exchanges under the client, on libcurl: http and https only, one overall
// time-out each, replies cut at kMaxReplyBytes, cancellation at once. Every exchange
// runs on one multi handle, driven by an event loop on a thread of the transport's
// own, so that thousands of calls waiting for Divera hold sockets and timers, never a
// thread each; the handle keeps idle connections and the DNS and TLS session caches
// for later calls. Safe for use from any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "divera/client.h"
#include "divera/outgoing.h"

namespace kestrune::divera {

class Transport {
 public:
  // Takes the result of an exchange; called exactly once, and must not block.
  using Done = std::move_only_function<void(Result)>;

  // Starts the loop's thread.
  Transport();
  // Ends the exchanges still running as cancelled, then the loop; no call may start
  // meanwhile.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Starts sending `method` to `out.url` with `body` (none: no body) as
  // application/json and returns at once. `done` gets the result on the loop's
  // thread, never before start returns (only a transport that could not start its
  // thread answers on the calling thread). Any status is a success here; a failure
  // leaves the response empty, names the URL only as `out.shownURL` and has the kind
  // of what failed (client.h lists them). Whether the whole request went out is
  // recorded either way. A fired `stop` ends the exchange as cancelled.
  void start(std::stop_token stop, std::string_view method, const Outgoing& out,
             std::optional<std::string> body, Done done);

  // Hands `result` to `done` as start would hand the result of an exchange.
  void answer(Result result, Done done);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace kestrune::divera
