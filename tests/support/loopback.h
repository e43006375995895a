// Test helpers for HTTP over loopback: a server running on 127.0.0.1 with an
// ephemeral port, and a raw client whose every wait has a time limit, so that a
// broken server fails a test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "http/headers.h"
#include "http/server.h"

namespace kestrune::testing {

using namespace std::chrono_literals;

// A Server listening on 127.0.0.1:0 and serving on its own thread until destroyed.
class RunningServer {
 public:
  // `setup` prepares the server before it serves (useTLS, say); when it fails, nothing is
  // served and stop() returns its error.
  explicit RunningServer(http::Handler handler, http::Options options = {},
                         const std::function<base::Status(http::Server&)>& setup = {});
  ~RunningServer();

  uint16_t port() const { return server_.port(); }
  http::Server& server() { return server_; }
  // Stops the server and returns what serve() returned.
  base::Status stop();
  // Whether serve() returns on its own within `limit`.
  bool waitServed(std::chrono::milliseconds limit);

 private:
  http::Server server_;
  std::optional<base::Status> served_;
  std::promise<void> ended_;
  std::future<void> endedFuture_ = ended_.get_future();
  std::thread thread_;
};

struct Reply {
  int status = 0;
  std::string statusLine;
  http::Headers headers;
  std::string body;
};

// Reads one reply from the front of `buffer` (its body by Content-Length unless
// `headRequest`), calling `fill` whenever more bytes are needed; nullopt when `fill`
// fails first.
std::optional<Reply> readReply(std::string& buffer, bool headRequest, const std::function<bool()>& fill);

class LoopbackClient {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit LoopbackClient(uint16_t port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all bytes; false when the connection refuses them.
  bool send(std::string_view bytes);
  // Reads one reply (its body by Content-Length unless `headRequest`); nullopt when
  // the connection closes or nothing complete arrives within `limit`.
  std::optional<Reply> readReply(bool headRequest = false, std::chrono::milliseconds limit = 10s);
  // Reads exactly `size` bytes, or what came before a close or the time limit.
  std::string readBytes(size_t size, std::chrono::milliseconds limit = 10s);
  // Whether the server closes the connection within `limit`; drops what arrives before.
  bool waitClosed(std::chrono::milliseconds limit = 10s);
  // Ends the sending side; the receiving side stays open.
  void shutdownSend();
  void close();

 private:
  // Reads more into buffer_; false on close, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;
};

// A port of 127.0.0.1 held bound but not listening while the object lives: the system gives
// it to no other socket, yet a server binding it with SO_REUSEADDR, as the engine does, may
// listen on it. Connections to it are refused until then.
class ReservedPort {
 public:
  ReservedPort();
  ~ReservedPort();
  ReservedPort(const ReservedPort&) = delete;
  ReservedPort& operator=(const ReservedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port on which nothing listens: free a moment ago, though another process may
// take it any time.
uint16_t unusedLoopbackPort();

// Sends `request` on a new connection and reads one reply.
std::optional<Reply> fetch(uint16_t port, std::string_view request);

}  // namespace kestrune::testing
