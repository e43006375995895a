#include "http/socket_inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdint>
#include <utility>

namespace kestrune::http {

SocketInbox::SocketInbox(boost::asio::io_context& loop, Start start)
    : loop_(loop), start_(std::move(start)), bell_(loop) {
  if (const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); fd >= 0) {
    boost::system::error_code ec;
    bell_.assign(fd, ec);
    if (ec) ::close(fd);
  }
  if (bell_.is_open()) listen();
}

void SocketInbox::put(std::vector<Transport::Socket>& sockets) {
  if (sockets.empty()) return;
  if (!bell_.is_open()) {
    boost::asio::post(loop_, [this, taken = std::move(sockets)]() mutable { startAll(std::move(taken)); });
    sockets.clear();  // moved from: empty it for certain
    return;
  }
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    // Rung once until the loop takes what waits: it takes everything then.
    ring = waiting_.empty();
    for (Transport::Socket& socket : sockets) waiting_.push_back(std::move(socket));
  }
  sockets.clear();
  if (ring) {
    const uint64_t one = 1;
    (void)!::write(bell_.native_handle(), &one, sizeof one);
  }
}

void SocketInbox::listen() {
  bell_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                   [this](const boost::system::error_code& ec) {
                     if (!ec) take();
                   });
}

void SocketInbox::take() {
  // Waiting again before looking: a ring from here on wakes the loop once more, and
  // whatever was left before it is taken below.
  listen();
  uint64_t rings = 0;
  (void)!::read(bell_.native_handle(), &rings, sizeof rings);
  std::vector<Transport::Socket> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(waiting_);
  }
  startAll(std::move(taken));
}

void SocketInbox::startAll(std::vector<Transport::Socket> sockets) {
  for (Transport::Socket& socket : sockets) start_(std::move(socket));
}

}  // namespace kestrune::http
