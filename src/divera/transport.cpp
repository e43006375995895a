#include "divera/transport.h"

#include <curl/curl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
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

// Socket events taken from the watch list in one go.
constexpr int kEventsAtOnce = 256;

// What curl is told of the epoll events `e` of one of its sockets.
int curlEvents(uint32_t e) {
  int events = 0;
  if (e & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) events |= CURL_CSELECT_IN;
  if (e & EPOLLOUT) events |= CURL_CSELECT_OUT;
  if (e & EPOLLERR) events |= CURL_CSELECT_ERR;
  return events;
}

}  // namespace

// libcurl's multi handle on an Asio event loop: curl says which of its sockets to
// watch for what and when its timer is due, and is told when that has come. Its
// sockets go into a watch list of the loop's own (an epoll set, level-triggered as
// curl expects), and Asio watches only that list and the timer, so that a socket
// costs nothing in Asio's reactor and a burst leaves no state behind there.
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

  Loop();
  ~Loop();

  void add(std::unique_ptr<Exchange> exchange);
  void end(uint64_t id, CURLcode code);
  void act(curl_socket_t fd, int events);
  void awaitEvents();
  void takeEvents();
  void run();

  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known);
  static int onTimer(CURLM*, long milliseconds, void* user);

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  asio::steady_timer timer{io};
  asio::posix::stream_descriptor watchList{io};  // the epoll set of curl's sockets
  CURLM* multi = nullptr;
  CURLSH* share = nullptr;
  // Only the loop's thread touches what follows, and the destructor once it has ended.
  std::unordered_map<uint64_t, std::unique_ptr<Exchange>> running;
  uint64_t lastExchange = 0;
  bool closing = false;  // the transport is going: exchanges handed over now are cancelled
  std::thread thread;    // last, so that it starts when everything else is there
};

Transport::Loop::Loop() {
  if (globalCurlInit() == CURLE_OK) {
    multi = curl_multi_init();
    share = curl_share_init();
  }
  if (const int fd = ::epoll_create1(EPOLL_CLOEXEC); fd >= 0) {
    ErrorCode ec;
    watchList.assign(fd, ec);
    if (ec) ::close(fd);
  }
  // One multi handle keeps the connections and the DNS cache for all its exchanges;
  // the share adds the TLS sessions, which curl keeps per exchange otherwise. Only
  // this loop's thread uses the share, so it needs no locks.
  const bool ok =
      multi && share && watchList.is_open() &&
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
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
  } else {
    awaitEvents();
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
}

void Transport::Loop::awaitEvents() {
  // Asio sees the watch list edge-triggered: it waits only once the list had nothing
  // to take, and an event coming meanwhile waits in Asio's reactor for this wait.
  watchList.async_wait(asio::posix::descriptor_base::wait_read, [this](const ErrorCode& ec) {
    if (!ec) takeEvents();
  });
}

void Transport::Loop::takeEvents() {
  std::array<epoll_event, kEventsAtOnce> events;
  const int count = ::epoll_wait(watchList.native_handle(), events.data(), kEventsAtOnce, 0);
  if (count <= 0) return awaitEvents();
  for (int i = 0; i < count; ++i)
    act(static_cast<curl_socket_t>(events[i].data.fd), curlEvents(events[i].events));
  // A socket that curl left ready is in the list again; the loop's other work goes first.
  asio::post(io, [this] { takeEvents(); });
}

int Transport::Loop::onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known) {
  auto& loop = *static_cast<Loop*>(user);
  const int list = loop.watchList.native_handle();
  if (what == CURL_POLL_REMOVE) {
    // curl says so before it closes the socket; a socket closed already left the list by itself.
    (void)::epoll_ctl(list, EPOLL_CTL_DEL, fd, nullptr);
    return 0;
  }
  epoll_event event{};
  event.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
  event.data.fd = fd;
  // Curl remembers for us whether the socket is in the list already.
  if (known && ::epoll_ctl(list, EPOLL_CTL_MOD, fd, &event) == 0) return 0;
  if (::epoll_ctl(list, EPOLL_CTL_ADD, fd, &event) != 0 &&
      (errno != EEXIST || ::epoll_ctl(list, EPOLL_CTL_MOD, fd, &event) != 0)) {
    return -1;
  }
  curl_multi_assign(loop.multi, fd, &loop);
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
