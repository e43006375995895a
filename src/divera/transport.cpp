#include "divera/transport.h"

#include <curl/curl.h>
#include <poll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "divera/transfer.h"

namespace kestrune::divera {
namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

short pollEvents(int want) {
  return static_cast<short>(((want & CURL_POLL_IN) ? POLLIN : 0) | ((want & CURL_POLL_OUT) ? POLLOUT : 0));
}

}  // namespace

// libcurl's multi handle on an Asio event loop: curl says which of its sockets to
// watch for what and when its timer is due, and is told when that has come. The
// sockets stay curl's; the loop only watches their descriptors. Asio waits for
// readiness edge-triggered, so before each wait the loop asks the socket whether it
// is ready already, which curl, reading only as much as it needs, may have left it.
// Everything but start's hand-over runs on the loop's thread.
struct Transport::Loop {
  // One exchange in progress, and whom to tell of its end.
  struct Exchange {
    // Ends the exchange, on the loop's thread, when the caller's stop fires.
    struct Cut {
      Loop* loop;
      uint64_t id;
      void operator()() const noexcept {
        asio::post(loop->io, [loop = loop, id = id] { loop->end(id, CURLE_ABORTED_BY_CALLBACK); });
      }
    };

    Exchange(std::stop_token stop, std::string_view method, const Outgoing& out,
             std::optional<std::string> body, Done done)
        : stop(std::move(stop)), transfer(method, out, std::move(body)), done(std::move(done)) {}

    std::stop_token stop;
    Transfer transfer;
    Done done;
    uint64_t id = 0;
    std::optional<std::stop_callback<Cut>> onStop;
  };

  // A socket of curl's, and what curl wants to know of it.
  struct Watched {
    explicit Watched(asio::io_context& io) : descriptor(io) {}
    // The descriptor is curl's to close.
    ~Watched() { (void)descriptor.release(); }
    asio::posix::stream_descriptor descriptor;
    uint64_t id = 0;  // tells a socket apart from a later one on the same descriptor
    int want = 0;     // CURL_POLL_IN and CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
  };

  Loop();
  ~Loop();

  void add(std::unique_ptr<Exchange> exchange);
  void end(uint64_t id, CURLcode code);
  void act(curl_socket_t fd, int events);
  void arm(curl_socket_t fd);
  void wait(curl_socket_t fd, Watched& watched, bool in);
  Watched* find(curl_socket_t fd, uint64_t id);
  void run();

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known);
  static int onTimer(CURLM*, long milliseconds, void* user);

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // Only the loop's thread touches what follows, and the destructor once it has ended.
  std::unordered_map<curl_socket_t, std::unique_ptr<Watched>> sockets;
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> running;
  uint64_t lastSocket = 0;
  uint64_t lastExchange = 0;
  bool closing = false;  // the transport is going: exchanges handed over now are cancelled
  std::thread thread;    // last, so that it starts when everything else is there
};

Transport::Loop::Loop() {
  if (globalCurlInit() == CURLE_OK) {
    multi = curl_multi_init();
    share = curl_share_init();
  }
  // One multi handle keeps the connections and the DNS cache for all its exchanges;
  // the share adds the TLS sessions, which curl keeps per exchange otherwise. Only
  // this loop's thread uses the share, so it needs no locks.
  const bool ok =
      multi && share && curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Loop::onSocket) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Loop::onTimer) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kMaxIdleConnections)) == CURLM_OK;
  if (!ok) {
    // Exchanges are answered with the failure on the loop's thread all the same.
    if (multi) curl_multi_cleanup(multi);
    if (share) curl_share_cleanup(share);
    multi = nullptr;
    share = nullptr;
  }
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread every call is answered at once with a failure (see start).
  }
}

Transport::Loop::~Loop() {
  if (thread.joinable()) {
    asio::post(io, [this] {
      closing = true;
      std::vector<uint64_t> ids;
      ids.reserve(running.size());
      for (const auto& entry : running) ids.push_back(entry.first);
      for (const uint64_t id : ids) end(id, CURLE_ABORTED_BY_CALLBACK);
      timer.cancel();
      // Exchanges handed over before this are turned away before the loop ends.
      asio::post(io, [this] { io.stop(); });
    });
    thread.join();
  }
  // Closes the connections kept for reuse while the share they used still exists.
  if (multi) curl_multi_cleanup(multi);
  if (share) curl_share_cleanup(share);
}

void Transport::Loop::run() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      // Only allocation can fail in a completion; the exchange it belonged to is lost.
    }
  }
}

void Transport::Loop::add(std::unique_ptr<Exchange> exchange) {
  Exchange& added = *exchange;
  Transfer& transfer = added.transfer;
  if (closing || added.stop.stop_requested()) return added.done(transfer.canceled());
  if (!multi || !transfer.valid()) return added.done(transfer.failure("cannot set up the HTTP client"));
  // Configured on the loop's thread, which alone may touch the share that it names.
  if (const CURLcode rc = transfer.configure(share, &added); rc != CURLE_OK) {
    return added.done(transfer.failure(curl_easy_strerror(rc)));
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi, transfer.easy()); mc != CURLM_OK) {
    return added.done(transfer.failure(curl_multi_strerror(mc)));
  }
  added.id = ++lastExchange;
  running.emplace(added.id, std::move(exchange));
  // A stop that fires from here on, or fired just now, ends the exchange as soon as
  // the loop comes to it.
  added.onStop.emplace(added.stop, Exchange::Cut{this, added.id});
}

void Transport::Loop::end(uint64_t id, CURLcode code) {
  const auto found = running.find(id);
  if (found == running.end()) return;  // ended already; a stop came too late
  std::unique_ptr<Exchange> exchange = std::move(found->second);
  running.erase(found);
  // Removed before anything else, so that curl keeps or closes the connection now.
  curl_multi_remove_handle(multi, exchange->transfer.easy());
  exchange->onStop.reset();
  Result result = exchange->transfer.result(code);
  Done done = std::move(exchange->done);
  exchange.reset();
  done(std::move(result));
}

void Transport::Loop::act(curl_socket_t fd, int events) {
  int still = 0;
  curl_multi_socket_action(multi, fd, events, &still);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    // The message goes with the handle; what it says is read first.
    const CURLcode code = message->data.result;
    end(static_cast<Exchange*>(owner)->id, code);
  }
  if (fd != CURL_SOCKET_TIMEOUT) arm(fd);
}

Transport::Loop::Watched* Transport::Loop::find(curl_socket_t fd, uint64_t id) {
  const auto found = sockets.find(fd);
  return found != sockets.end() && found->second->id == id ? found->second.get() : nullptr;
}

void Transport::Loop::arm(curl_socket_t fd) {
  const auto found = sockets.find(fd);
  if (found == sockets.end() || found->second->want == 0) return;
  Watched& watched = *found->second;
  pollfd probe{fd, pollEvents(watched.want), 0};
  if (::poll(&probe, 1, 0) > 0) {
    const bool failed = (probe.revents & (POLLERR | POLLHUP)) != 0;
    const int events =
        ((failed || (probe.revents & POLLIN)) && (watched.want & CURL_POLL_IN) ? CURL_CSELECT_IN : 0) |
        ((failed || (probe.revents & POLLOUT)) && (watched.want & CURL_POLL_OUT) ? CURL_CSELECT_OUT : 0);
    if (events != 0) {
      // Posted, so that a socket that stays ready does not grow the stack.
      asio::post(io, [this, fd, id = watched.id, events] {
        if (find(fd, id)) act(fd, events);
      });
      return;
    }
  }
  if ((watched.want & CURL_POLL_IN) && !watched.reading) wait(fd, watched, true);
  if ((watched.want & CURL_POLL_OUT) && !watched.writing) wait(fd, watched, false);
}

void Transport::Loop::wait(curl_socket_t fd, Watched& watched, bool in) {
  (in ? watched.reading : watched.writing) = true;
  watched.descriptor.async_wait(
      in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
      [this, fd, id = watched.id, in](const ErrorCode& ec) {
        Watched* still = find(fd, id);
        if (!still) return;
        (in ? still->reading : still->writing) = false;
        if (ec == asio::error::operation_aborted) return;
        if (still->want & (in ? CURL_POLL_IN : CURL_POLL_OUT))
          act(fd, in ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
      });
}

int Transport::Loop::onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known) {
  auto& loop = *static_cast<Loop*>(user);
  auto* watched = static_cast<Watched*>(known);
  if (what == CURL_POLL_REMOVE) {
    if (const auto found = loop.sockets.find(fd);
        found != loop.sockets.end() && found->second.get() == watched) {
      loop.sockets.erase(found);
    }
    return 0;
  }
  if (!watched) {
    // A socket curl has not named before. What the loop still has on the same
    // descriptor belonged to one that curl closed without a word.
    loop.sockets.erase(fd);
    auto made = std::make_unique<Watched>(loop.io);
    ErrorCode ec;
    made->descriptor.assign(fd, ec);
    if (ec) return -1;
    made->id = ++loop.lastSocket;
    watched = made.get();
    loop.sockets[fd] = std::move(made);
    curl_multi_assign(loop.multi, fd, watched);
  }
  watched->want = what;
  loop.arm(fd);
  return 0;
}

int Transport::Loop::onTimer(CURLM*, long milliseconds, void* user) {
  auto& loop = *static_cast<Loop*>(user);
  if (milliseconds < 0) {
    loop.timer.cancel();
    return 0;
  }
  // Setting the expiry ends the pending wait with operation_aborted, which does nothing.
  loop.timer.expires_after(std::chrono::milliseconds(milliseconds));
  loop.timer.async_wait([&loop](const ErrorCode& ec) {
    if (!ec) loop.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

Transport::Transport() : loop_(std::make_unique<Loop>()) {}
Transport::~Transport() = default;

void Transport::start(std::stop_token stop, std::string_view method, const Outgoing& out,
                      std::optional<std::string> body, Done done) {
  auto exchange =
      std::make_unique<Loop::Exchange>(std::move(stop), method, out, std::move(body), std::move(done));
  if (!loop_->thread.joinable())
    return exchange->done(exchange->transfer.failure("cannot set up the HTTP client"));
  asio::post(loop_->io, [loop = loop_.get(), exchange = std::move(exchange)]() mutable {
    loop->add(std::move(exchange));
  });
}

void Transport::answer(Result result, Done done) {
  if (!loop_->thread.joinable()) return done(std::move(result));
  asio::post(loop_->io,
             [result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
}

}  // namespace kestrune::divera
