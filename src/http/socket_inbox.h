// Connections the accepting thread has taken for one event loop, on their way to it.
// The accepting thread leaves them here and rings the loop's own bell (an eventfd the
// loop watches), so that it never holds a lock the loop needs to go on: handed over
// through the loop's task queue instead, a storm of connections kept each loop
// waiting for that queue's lock while the accepting thread was woken and rescheduled
// inside it. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "http/transport.h"

namespace kestrune::http {

class SocketInbox {
 public:
  using Start = std::function<void(Transport::Socket)>;

  // Watches the bell on `loop`; every socket left here goes to `start` on the loop's
  // thread. Without an eventfd, sockets go through the loop's task queue instead.
  SocketInbox(boost::asio::io_context& loop, Start start);
  // Closes the sockets not yet taken; once the loop runs no more, or on its thread.
  ~SocketInbox() = default;
  SocketInbox(const SocketInbox&) = delete;
  SocketInbox& operator=(const SocketInbox&) = delete;

  // From the accepting thread: leaves `sockets` for the loop, emptying the vector.
  void put(std::vector<Transport::Socket>& sockets);

 private:
  void listen();
  void take();
  void startAll(std::vector<Transport::Socket> sockets);

  boost::asio::io_context& loop_;
  Start start_;
  std::mutex mu_;
  std::vector<Transport::Socket> waiting_;  // guarded by mu_
  boost::asio::posix::stream_descriptor bell_;
};

}  // namespace kestrune::http
