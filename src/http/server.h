// The HTTP/1.1 server engine: a listener speaking plain TCP or TLS on a thread that
// only accepts, a few I/O threads that read, write and run the handlers that cannot
// block, and a growing pool of worker threads that run the others. It owns time-outs, body and header limits,
// cancellation and framing; what a request means is the handler's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/limits.h"

namespace boost::asio {
class io_context;
}

namespace kestrune::http {

struct Options {
  std::chrono::milliseconds readHeaderTimeout = limits::kReadHeaderTimeout;
  std::chrono::milliseconds readTimeout = limits::kReadTimeout;
  std::chrono::milliseconds writeTimeout = limits::kWriteTimeout;
  std::chrono::milliseconds idleTimeout = limits::kIdleTimeout;
  std::chrono::milliseconds shutdownGrace = limits::kShutdownGrace;
  size_t headerLimit = limits::kHeaderLimit;
  size_t headerLineLimit = limits::kHeaderLineLimit;
  size_t headerBudget = limits::kHeaderBudget;
  size_t bodyLimit = limits::kBodyLimit;
  size_t ioThreads = 0;  // 0: chosen by the number of CPUs
  size_t maxWorkers = limits::kMaxWorkers;
  size_t maxQueuedWork = limits::kMaxQueuedWork;
  std::chrono::milliseconds workerIdleTime = limits::kWorkerIdleTime;
  size_t spinningWorkers = limits::kSpinningWorkers;
  std::chrono::microseconds workerSpinTime = limits::kWorkerSpinTime;
  // Called on each I/O thread (not the accepting one) with its event loop before the loop runs; what it
  // returns is released on that thread once the loop has stopped for good, while the loop still exists. For
  // state that belongs to one loop and its thread; none when empty.
  std::function<std::shared_ptr<void>(boost::asio::io_context&)> onLoopThread{};
};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  // Stops serving and waits for handlers still running, even those past a shutdown's
  // grace, and for work still owing a reply, which the stop cancels; serve() must have
  // returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port" (":8080" for every interface, port 0 for any
  // free port); the error names the address and the reason (in use, malformed, ...).
  base::Status listen(std::string_view address);

  // Makes the listener speak HTTPS only, TLS 1.2 and 1.3, with the certificate chain
  // and private key of these PEM files; call before serve(). The error names the file
  // that cannot be read or used.
  base::Status useTLS(std::string certFile, std::string keyFile);

  // Reads the files given to useTLS() again: handshakes from now on use them, open
  // connections keep what they have. When they are unusable the credentials in use stay
  // and the error says why. Safe from any thread; fails when useTLS() was not called.
  base::Status reloadTLS();

  // The port listened on, useful after asking for port 0; 0 before listen().
  uint16_t port() const;

  // Worker threads alive now, busy or idle; safe from any thread.
  size_t workerThreads() const;

  // Serves until stop() (success) or until accepting fails for good (the error).
  // Call once, after a successful listen().
  base::Status serve();

  // Makes serve() return and cancels running handlers; safe from any thread, at any time.
  void stop();

  // Stops accepting, closes the connections that wait for a request and lets the requests
  // in progress finish, each reply closing its connection. serve() returns once the last
  // connection has ended, or when the shutdown grace has passed, then stopping as stop()
  // does. Safe from any thread, at any time; returns at once.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Raises the soft limit of open files to the hard limit, so that many connections
// fit; for the process's start-up.
base::Status raiseOpenFileLimit();

// Sizes the kernel's descriptor table for `count` descriptors (at most the soft limit
// of open files), for the process's start-up while it has one thread. The kernel grows
// the table by doubling, and with threads running each growth stalls every thread
// that opens a descriptor (accepting, Divera calls) for tens of milliseconds.
base::Status reserveDescriptorTable(size_t count);

}  // namespace kestrune::http
