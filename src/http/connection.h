// One client connection of the server: reads requests under their time-outs, calls
// the handler, runs the work it hands back where that belongs (a worker thread, or
// nowhere while it waits), watches the socket for the client leaving meanwhile, and
// writes the reply. Internal to the server; all of a
// connection's work runs on the one thread of its event loop, so it needs no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "http/connection_set.h"
#include "http/exchange.h"
#include "http/header_budget.h"
#include "http/owed_replies.h"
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
  OwedReplies owed;                   // by work handed back, which the server must outlive
  WorkerPool workers;                 // last, so that it ends first, while its jobs still find the rest
};

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionSet::Member {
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

  // ---- Reading: a wait for readability is pending whenever the socket may have
  // nothing unread and somebody wants its next bytes or watches for the client
  // leaving, so that no arrival goes unseen, and bytes are read only when somebody
  // wants them, into a buffer that exists only then.
  using OnBytes = void (Connection::*)(ErrorCode);
  void receive(OnBytes next);
  void armWait();
  void onWaited(ErrorCode ec);
  void onReadable();
  void readNow(OnBytes next);
  bool growBuffer(size_t needed);
  void settleBudget();
  size_t overAllowance(size_t capacity) const;

  // The exchange of the request under way, taken from the loop's pool when none is held.
  Exchange& exchange();
  // Hands the exchange back to the pool; only when no request is under way.
  void releaseExchange();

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
  void watchPeer();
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
  ExchangePool& pool_;
  // One deadline at a time closes the connection when it passes. The timer is
  // moved only when a deadline comes earlier than its pending wait; when the wait
  // ends early it waits again for the deadline then in force. So the many
  // deadline changes of a request rarely touch the timer.
  boost::asio::basic_waitable_timer<SteadyClock, boost::asio::wait_traits<SteadyClock>,
                                    boost::asio::io_context::executor_type>
      timer_;
  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();  // max: none
  std::optional<SteadyClock::time_point> timerExpiry_;                 // of the pending wait
  bool readable_ = true;       // the socket may hold bytes or an end not yet read
  bool waiting_ = false;       // a wait for readability is pending
  OnBytes onBytes_ = nullptr;  // who wants the next bytes; none while a request is handled
  ServerContext& context_;
  // Outlive the context: connections still queued in the event loops end after it.
  ConnectionSet& connections_;
  HeaderBudget& budget_;
  size_t budgeted_ = 0;                 // of budget_, for the buffer beyond the allowance
  size_t headParsed_ = 0;               // bytes of an unfinished head that the parser holds as fields
  std::string remoteAddress_;           // of the client, for every request of the connection
  bool awaitingRequest_ = true;         // between requests, until a header has been read
  bool watching_ = false;               // for the client leaving while deferred work runs
  std::unique_ptr<Exchange> exchange_;  // while a request is under way
};

}  // namespace kestrune::http
