// The one client of the Divera 24/7 web API: joins base URL and path, adds the
// access key and the unit reference, sends an optional JSON body within the
// configured time-out, reads a bounded reply and reports any status outside 2xx
// as an error. Every call runs on the client's event-driven transport, started
// without waiting (start) or waited for (every other call); the client reads the
// settings anew on every call and keeps no other state of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "json/value.h"

namespace kestrune::divera {

inline constexpr std::size_t kMaxReplyBytes = 8'388'608;    // reply bodies are cut here, silently
inline constexpr std::chrono::seconds kDefaultTimeout{15};  // when timeout_seconds is 0 or less
inline constexpr std::size_t kMaxIdleConnections = 64;      // kept open for later calls
// Kept open by each event loop that runs the calls its own thread starts (see LoopCalls),
// so that a server with many I/O threads still holds a modest number.
inline constexpr std::size_t kMaxIdleConnectionsPerLoop = 16;

// The reply of one call: status 0 and empty texts when no reply was received.
struct Response {
  int64_t StatusCode = 0;
  std::string ContentType;
  std::string Body;
  // The wait the reply's Retry-After asks for, in seconds or as a date.
  std::optional<std::chrono::seconds> RetryAfter{};
};

// A call's outcome: a failed call may still carry the reply that explains it
// (a status outside 2xx). An error never contains the access key; its kind says
// what failed:
//   Unauthenticated   the access key is empty, or Divera answered 401
//   PermissionDenied  Divera answered 403
//   NotFound          Divera answered 404
//   InvalidInput      the settings give no usable URL, or Divera answered another 4xx
//   Unavailable       no connection, a failed name lookup or TLS handshake, a broken
//                     reply, or Divera answered 408, 425 or 5xx
//   ResourceExhausted Divera answered 429, or memory ran out
//   DeadlineExceeded  the time-out passed
//   Cancelled         the stop fired
struct Result {
  Response response;
  std::optional<base::Error> error;
  // Every byte of the request went out. After a time-out this means Divera may
  // have acted on the request although no reply came.
  bool requestSent = false;
  // Answered locally by the dry-run echo: nothing went to Divera.
  bool dryRun = false;

  bool ok() const { return !error.has_value(); }
};

// Whether a failed call may succeed when sent again unchanged: no connection or
// a broken one, the time-out, or status 408, 425, 429, 500, 502, 503 or 504.
// False for a success.
bool transient(const Result& result);

// The path that creates an object of `kind` ("alarms", "events" or "news"): "/api/v2/" + kind.
std::string createPath(std::string_view kind);

// The path that closes alarm `id`: "/api/v2/alarms/close/" + id.
std::string closePath(int64_t id);

// The body that closes an alarm with `report` as its closing report.
json::Value closeBody(std::string report);

// Query parameters: name to the values in the order they are sent.
using Query = std::map<std::string, std::vector<std::string>>;

class Transport;

// One call for Client::start.
struct Call {
  std::string method;
  std::string path;  // absolute, below the base URL
  Query query{};
  // The body: JSON text as json::write gives it, read before start() or Request() returns.
  std::optional<std::string_view> body{};
  // The call's time-out is cut so that it ends by then.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Client {
 public:
  // Takes the result of a started call; called exactly once.
  using Done = std::move_only_function<void(Result)>;

  // `cfg` yields the current Divera settings; it must be safe to call from many threads.
  explicit Client(std::function<config::DiveraConfig()> cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `method` to base URL + `path` (an absolute path) with `query`, the access
  // key and, under "/api/v2/", the unit reference; `body` travels as compact JSON.
  // In dry-run mode a method other than "GET" is answered locally with an echo.
  // A fired `stop` ends the exchange at once with a Cancelled error. This and the
  // other calls that return a Result wait for it: never call them from a Done.
  Result Request(std::stop_token stop, std::string_view method, std::string_view path,
                 const Query& query = {}, std::optional<json::Value> body = std::nullopt) const;

  // Request with `settings` instead of the current ones, for callers that work on one
  // snapshot of the configuration; the call's time-out is cut to end by `call.deadline`.
  Result Request(std::stop_token stop, const config::DiveraConfig& settings, Call call) const;

  // POSTs `body` to "/api/v2/" + `kind` ("alarms", "events" or "news").
  Result Create(std::stop_token stop, std::string_view kind, json::Value body) const;

  // Starts `call` as Request with `settings` would send it and returns at once:
  // waiting for Divera holds no thread. `done` gets the result on the calling thread's
  // event loop when it has bound a LoopCalls (transport.h), else on the client's own
  // thread, never before start returns; it must not block or wait for another call,
  // but it may start one.
  void start(std::stop_token stop, const config::DiveraConfig& settings, Call call, Done done) const;

  // GETs "/api/v2/pull/all"; a "ucr" in `query` replaces the configured one.
  Result PullAll(std::stop_token stop, const Query& query = {}) const;

  // GETs "/api/v3/user-cluster-relations", with "clusterId" only for a positive `clusterID`.
  Result ListUserClusterRelations(std::stop_token stop, std::optional<int64_t> clusterID) const;

 private:
  std::function<config::DiveraConfig()> cfg_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace kestrune::divera
