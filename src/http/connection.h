// One client connection of the server: reads requests under their time-outs, calls
// the handler, runs the work it hands back where that belongs (a worker thread, or
// nowhere while it waits), watches the socket for the client leaving meanwhile, and
// writes the reply. Internal to the server; all of a
// connection's work runs on the one thread of its event loop, so it needs no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/capped_body.h"
#include "http/connection_set.h"
#include "http/head.h"
#include "http/header_budget.h"
#include "http/server.h"
#include "http/transport.h"
#include "http/worker_pool.h"

namespace kestrune::http {

// What every connection of one server shares.
struct ServerContext {
  ServerContext(Handler handler, const Options& options, ConnectionSet& connections,
                HeaderBudget& headerBudget)
      : handler(std::move(handler)),
        options(options),
        connections(connections),
        headerBudget(headerBudget),
        workers(std::max<size_t>(options.maxWorkers, 1), options.maxQueuedWork, options.workerIdleTime,
                options.spinningWorkers, options.workerSpinTime) {}

  const Handler handler;
  const Options options;
  ConnectionSet& connections;
  HeaderBudget& headerBudget;
  std::atomic<bool> draining{false};  // a graceful shutdown runs: no further request is read
  std::stop_source shutdown;          // fires every running handler's stop token
  WorkerPool workers;                 // last, so that it ends first, while its jobs still find the rest
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Joins the context's connection set; call on the thread of the socket's event loop.
  Connection(Transport transport, ServerContext& context);
  // Leaves the connection set, on whatever thread lets go of the connection last.
  ~Connection();

  // Starts the TLS handshake, if any, then reading the first request; the connection
  // keeps itself alive from here on.
  void start();

  // Closes the connection, on its own thread, when it waits for a request of which no
  // byte has arrived; a connection busy with a request finishes it. From any thread.
  void endIfIdle();

 private:
  using SteadyClock = std::chrono::steady_clock;
  using ErrorCode = boost::beast::error_code;

  // Brings a deferred reply back to the connection's thread; see connection.cpp.
  class Deliver;
  // Cancels the request being handled when the server stops.
  struct CancelOnStop {
    std::stop_source cancel;
    void operator()() noexcept { cancel.request_stop(); }
  };

  // ---- Reading: a wait for readability is pending whenever the socket may have
  // nothing unread, so that no arrival goes unseen, and bytes are read only when
  // somebody wants them, into a buffer that exists only then.
  using OnBytes = void (Connection::*)(ErrorCode);
  void receive(OnBytes next);
  void armWait();
  void onWaited(ErrorCode ec);
  void onReadable();
  void readNow(OnBytes next);
  bool growBuffer(size_t needed);
  void releaseBuffer();
  void settleBudget();
  size_t overAllowance(size_t capacity) const;

  void begin();
  void awaitRequest();
  void onFirstBytes(ErrorCode ec);
  void readHeader();
  void parseHeader();
  void onHeaderBytes(ErrorCode ec);
  void onHeader(ErrorCode ec);
  void readBody(bool sendContinue);
  void feedBody();
  void onBodyBytes(ErrorCode ec);
  void onBody(ErrorCode ec);
  void dispatch(bool truncated);
  Reply callHandler();
  void defer(Reply reply, bool watch);
  void onPeerBytes(ErrorCode ec);
  void onReply(Response response);
  void writeReply(Response response);
  void onWritten(ErrorCode ec);
  void refuse(int status, std::string_view detail = {});
  void closeGracefully();
  void onDrained(ErrorCode ec);
  void close();
  void setDeadline(SteadyClock::time_point deadline);
  void waitForDeadline(SteadyClock::time_point expiry);
  void onTimer(ErrorCode ec);

  bool idle() const;

  Transport transport_;
  // One deadline at a time closes the connection when it passes. The timer is
  // moved only when a deadline comes earlier than its pending wait; when the wait
  // ends early it waits again for the deadline then in force. So the many
  // deadline changes of a request rarely touch the timer.
  boost::asio::steady_timer timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();  // max: none
  std::optional<SteadyClock::time_point> timerExpiry_;                 // of the pending wait
  boost::beast::flat_buffer buffer_;
  bool readable_ = true;       // the socket may hold bytes or an end not yet read
  bool waiting_ = false;       // a wait for readability is pending
  OnBytes onBytes_ = nullptr;  // who wants the next bytes; none while a request is handled
  ServerContext& context_;
  // Outlive the context: connections still queued in the event loops end after it.
  ConnectionSet& connections_;
  HeaderBudget& budget_;
  size_t budgeted_ = 0;          // of budget_, for the buffer beyond the allowance
  std::string remoteAddress_;    // of the client, for every request of the connection
  bool awaitingRequest_ = true;  // between requests, until a header has been read

  // The request being read or handled.
  std::optional<boost::beast::http::request_parser<CappedBody>> parser_;
  LineScan scan_;
  size_t headParsed_ = 0;  // bytes of an unfinished head that the parser holds as fields
  Request request_;
  SteadyClock::time_point requestStart_;
  SteadyClock::time_point writeDeadline_;
  bool http10_ = false;
  bool head_ = false;
  bool keepAlive_ = false;
  std::stop_source cancel_;
  std::optional<std::stop_callback<CancelOnStop>> cancelOnStop_;  // while deferred work runs
  bool watching_ = false;  // for the client leaving while deferred work runs

  // The reply being written.
  std::string replyHead_;
  std::string replyBody_;
  bool closeAfterReply_ = false;
};

}  // namespace kestrune::http
