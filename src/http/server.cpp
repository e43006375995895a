#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http/listen_address.h"
#include "http/socket_inbox.h"
#include "http/tls_credentials.h"

namespace kestrune::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Accept errors after which the listener cannot work again; all others (out of
// descriptors or memory, a connection aborted before it was taken) pass.
bool fatalAcceptError(const ErrorCode& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

void configure(Transport::Socket& socket) {
  // Replies go out in one write, and a small one should not wait for more.
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = static_cast<int>(limits::kTCPKeepAlive.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// `count` event loops, each for one thread; 0 picks a count by the number of CPUs.
std::vector<std::unique_ptr<asio::io_context>> makeLoops(size_t count) {
  if (count == 0) {
    count = std::clamp<size_t>(std::thread::hardware_concurrency() / limits::kCPUsPerIOThread,
                               limits::kMinIOThreads, limits::kMaxIOThreads);
  }
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

}  // namespace

// Each I/O thread runs an event loop of its own, and a connection lives on one loop
// for its whole life. So a connection's work never runs on two threads at once
// (no strand needed), and the threads do not contend for one queue and one epoll
// set, which is what limits a loop shared by several threads.
//
// Accepting has a loop of its own, on the thread that calls serve(), which does
// nothing else: a burst of connections is taken from the kernel's queue as fast as
// the kernel hands them out, so a newcomer (a health probe, say) never waits there
// behind requests that a busy loop is still serving. Each connection is built on
// its own loop's thread, so that its memory comes from that thread's arena and the
// accepting thread's arena keeps only the sockets' small records, which the event
// loops keep for reuse; built on the accepting thread, a burst's connections spread
// those records over pages that then could not go back to the system.
struct Server::Impl {
  Impl(Handler handler, const Options& options)
      : headerBudget(options.headerBudget),
        loops(makeLoops(options.ioThreads)),
        accepted(loops.size()),
        context(std::move(handler), options, connections, headerBudget) {
    for (const auto& loop : loops) {
      inboxes.push_back(std::make_unique<SocketInbox>(
          *loop, [this](Transport::Socket socket) { startConnection(std::move(socket)); }));
    }
  }
  // Connections that end with the loops below have nobody left to tell.
  ~Impl() { connections.forget(); }

  void accept();
  void onReadable(const ErrorCode& ec);
  void handOver();
  void startConnection(Transport::Socket socket);
  void runLoop(asio::io_context& loop);
  void runConnectionLoop(asio::io_context& loop);
  void beginShutdown();
  void stop();
  void stopLoops();

  // Declared first so that they go last: connections leave them when the loops end them.
  ConnectionSet connections;
  HeaderBudget headerBudget;
  // Declared next so that they go late: connections still queued in them refer to the rest.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  size_t nextLoop = 0;  // the loop of the next accepted connection; only the accepting loop uses it
  // Connections accepted for each loop and not yet handed to it; the accepting loop's.
  std::vector<std::vector<Transport::Socket>> accepted;
  std::vector<std::unique_ptr<SocketInbox>> inboxes;  // one per loop, and gone before it
  asio::io_context io{1};                             // accepts, and serves no connection
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptRetry{io};
  asio::steady_timer shutdownDeadline{io};
  std::chrono::milliseconds retryDelay{0};
  std::string address;
  // Kept apart from the acceptor, which a shutdown closes on the accepting loop's thread.
  std::atomic<uint16_t> port{0};
  std::optional<base::Error> acceptError;
  std::atomic<bool> stopping{false};
  std::unique_ptr<TLSCredentials> tls;  // set before serving, or never
  ServerContext context;
};

Server::Server(Handler handler, Options options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {}

Server::~Server() {
  stop();
  // The stop cancelled the work that still owes replies, which now ends soon.
  impl_->context.owed.wait();
}

base::Status Server::listen(std::string_view address) {
  Impl& impl = *impl_;
  auto failure = [&](std::string_view step, const ErrorCode& ec) {
    ErrorCode ignored;
    impl.acceptor.close(ignored);
    return base::fail(
        base::Error("listen tcp " + std::string(address) + ": " + std::string(step) + ec.message(),
                    std::error_code(ec.value(), std::generic_category())));
  };
  if (impl.acceptor.is_open())
    return base::fail("listen tcp " + std::string(address) + ": already listening");
  auto resolved = resolveListenAddress(impl.io, address);
  if (!resolved) return base::fail(base::wrap("listen tcp " + std::string(address) + ": ", resolved.error()));
  tcp::endpoint endpoint = resolved->endpoint;

  ErrorCode ec;
  impl.acceptor.open(endpoint.protocol(), ec);
  if (ec == asio::error::address_family_not_supported && resolved->everyInterface) {
    // No IPv6 on this machine: every IPv4 interface is what was asked for.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    impl.acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return failure("socket: ", ec);
  impl.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && resolved->everyInterface && endpoint.address().is_v6()) {
    impl.acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return failure("setsockopt: ", ec);
  impl.acceptor.bind(endpoint, ec);
  if (ec) return failure("bind: ", ec);
  impl.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failure("listen: ", ec);
  // Accepting takes what the kernel has queued and stops when nothing more is there.
  impl.acceptor.non_blocking(true, ec);
  if (ec) return failure("listen: ", ec);
  impl.address = address;
  if (const tcp::endpoint local = impl.acceptor.local_endpoint(ec); !ec) impl.port = local.port();
  return {};
}

base::Status Server::useTLS(std::string certFile, std::string keyFile) {
  auto loaded = TLSCredentials::load(std::move(certFile), std::move(keyFile));
  if (!loaded) return base::fail(std::move(loaded.error()));
  impl_->tls = std::move(*loaded);
  return {};
}

base::Status Server::reloadTLS() {
  if (!impl_->tls) return base::fail("tls: the server speaks plain HTTP");
  return impl_->tls->reload();
}

uint16_t Server::port() const {
  return impl_->port;
}

size_t Server::workerThreads() const {
  return impl_->context.workers.threadCount();
}

base::Status Server::serve() {
  Impl& impl = *impl_;
  if (!impl.acceptor.is_open()) return base::fail("http: serve called before a successful listen");
  impl.accept();
  std::vector<std::thread> threads;
  try {
    for (const auto& loop : impl.loops) {
      threads.emplace_back([&impl, &loop = *loop] { impl.runConnectionLoop(loop); });
    }
  } catch (const std::system_error& e) {
    impl.acceptError = base::Error(std::string("http: start I/O thread: ") + e.what());
    impl.stopLoops();
  }
  impl.runLoop(impl.io);
  for (std::thread& thread : threads) thread.join();
  if (impl.acceptError && !impl.stopping) return base::fail(*impl.acceptError);
  return {};
}

void Server::stop() {
  impl_->stop();
}

void Server::shutdown() {
  // Marked at once, so that every reply written from here on is its connection's last,
  // also one that is already on its way from another thread.
  if (impl_->context.draining.exchange(true)) return;
  // The acceptor and the timers belong to the accepting loop's thread.
  asio::post(impl_->io, [&impl = *impl_] { impl.beginShutdown(); });
}

void Server::Impl::stop() {
  stopping = true;
  context.shutdown.request_stop();
  stopLoops();
}

void Server::Impl::beginShutdown() {
  ErrorCode ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  shutdownDeadline.expires_after(context.options.shutdownGrace);
  shutdownDeadline.async_wait([this](const ErrorCode& ec) {
    if (!ec) stop();
  });
  // stop() is safe from any thread, so the last connection may end the server wherever it ends.
  for (const auto& connection : connections.drain([this] { stop(); })) connection->endIfIdle();
}

void Server::Impl::stopLoops() {
  io.stop();
  for (const auto& loop : loops) loop->stop();
}

void Server::Impl::runConnectionLoop(asio::io_context& loop) {
  std::shared_ptr<void> companion;
  try {
    if (context.options.onLoopThread) companion = context.options.onLoopThread(loop);
  } catch (const std::exception&) {
    // Only allocation can fail here; the loop serves without what it would have held.
  }
  runLoop(loop);
}

void Server::Impl::runLoop(asio::io_context& loop) {
  // A loop without connections must not return before the server stops.
  const auto busy = asio::make_work_guard(loop);
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception&) {
      // Only allocation can fail inside a completion handler; the connection it
      // belonged to is lost, the server goes on.
    }
  }
}

void Server::Impl::accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const ErrorCode& ec) { onReadable(ec); });
}

void Server::Impl::onReadable(const ErrorCode& waited) {
  // A connection accepted just before a shutdown began is closed with its socket.
  if (stopping || context.draining) return;
  ErrorCode ec = waited;
  for (size_t taken = 0; !ec && taken < limits::kAcceptBatch; ++taken) {
    // Connections are dealt to the loops in turn, straight onto the loop's own
    // executor type, as the transport wants it.
    Transport::Socket socket(*loops[nextLoop]);
    acceptor.accept(socket, ec);
    if (ec) break;
    accepted[nextLoop].push_back(std::move(socket));
    nextLoop = (nextLoop + 1) % loops.size();
  }
  handOver();
  if (!ec || ec == asio::error::would_block) {
    retryDelay = std::chrono::milliseconds(0);
    accept();
    return;
  }
  if (fatalAcceptError(ec)) {
    acceptError = base::Error("accept tcp " + address + ": " + ec.message());
    stopLoops();
    return;
  }
  // Out of descriptors, say: try again after a pause that grows while the trouble lasts.
  retryDelay = std::clamp(retryDelay * 2, limits::kAcceptRetryMin, limits::kAcceptRetryMax);
  acceptRetry.expires_after(retryDelay);
  acceptRetry.async_wait([this](const ErrorCode& retried) {
    if (!retried) accept();
  });
}

void Server::Impl::handOver() {
  // Each loop gets all it was dealt at once.
  for (size_t i = 0; i < loops.size(); ++i) inboxes[i]->put(accepted[i]);
}

void Server::Impl::startConnection(Transport::Socket socket) {
  // A shutdown that began since the accept may have missed this connection, but its
  // mark is set before it looks, so the connection closes before a first request.
  configure(socket);
  Transport transport = tls ? Transport(std::move(socket), tls->current()) : Transport(std::move(socket));
  std::make_shared<Connection>(std::move(transport), context)->start();
}

}  // namespace kestrune::http
