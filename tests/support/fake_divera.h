// A stand-in for the Divera 24/7 web API in tests: an HTTP/1.1 server on
// 127.0.0.1 (a port the system picks) that records every request and answers
// from rules set per test, including slow, oversized and broken replies.
// One thread per connection; keep-alive as the client asks. Not for production.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kestrune::fakes {

// One request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string path;                                       // as sent, without the query
  std::string rawQuery;                                   // as sent, without "?"
  std::map<std::string, std::vector<std::string>> query;  // decoded, "+" read as space
  std::map<std::string, std::string> headers;             // names lower-cased; a repeated one keeps the last
  std::string body;

  // The header `name` (any letter case), or "" when absent.
  std::string header(std::string_view name) const;
};

// How to answer one request.
struct Reply {
  int status = 200;
  // Sent as the Content-Type header; empty sends none.
  std::string contentType = "application/json";
  std::string body{};
  // When larger than body: body followed by "x" up to this many bytes, streamed in chunks.
  std::size_t padTo = 0;
  // Waited before the status line.
  std::chrono::milliseconds delay{0};
  // Closes the connection after this many body bytes, although Content-Length announced them all,
  // after waiting stallBeforeClose.
  std::optional<std::size_t> closeAfter{};
  std::chrono::milliseconds stallBeforeClose{0};
  // Further header lines, such as Retry-After.
  std::vector<std::pair<std::string, std::string>> headers{};
};

using Responder = std::function<Reply(const RecordedRequest&)>;

class FakeDivera {
 public:
  // Listens at once; requests without a rule get 404 with a text naming them.
  FakeDivera();
  // Ends pending delays, closes open connections and joins every thread.
  ~FakeDivera();
  FakeDivera(const FakeDivera&) = delete;
  FakeDivera& operator=(const FakeDivera&) = delete;

  // "http://127.0.0.1:<port>", without a trailing "/".
  std::string baseURL() const;
  uint16_t port() const { return port_; }

  // Answers `method` on `path` (without query) with `reply`; replaces an earlier rule for both.
  void on(std::string method, std::string path, Reply reply);
  // Answers `method` on `path` with whatever `responder` returns; it may run on many threads at once.
  void on(std::string method, std::string path, Responder responder);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // The highest number of requests that were being answered at the same time.
  std::size_t maxConcurrent() const;
  // TCP connections accepted so far.
  std::size_t connections() const;
  // Waits until at least `count` requests have arrived; false when `timeout` passed first.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Listener;

  void acceptLoop();
  void serve(int fd);
  Reply answer(const RecordedRequest& request);
  // Sleeps for `duration` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds duration);

  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Responder> rules_;
  std::vector<RecordedRequest> requests_;
  std::size_t active_ = 0;
  std::size_t maxActive_ = 0;
  std::size_t accepted_ = 0;
  std::vector<int> openSockets_;
  std::vector<std::thread> connectionThreads_;
  std::thread acceptThread_;
};

}  // namespace kestrune::fakes
