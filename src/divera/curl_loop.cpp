#include "divera/curl_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>
#include <vector>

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

void CurlLoop::Exchange::Cut::operator()() const noexcept {
  asio::post(loop->io_, [loop = loop, id = id] { loop->end(id, CURLE_ABORTED_BY_CALLBACK); });
}

CurlLoop::CurlLoop(asio::io_context& io, size_t idleConnections) : io_(io), timer_(io), watchList_(io) {
  if (globalCurlInit() == CURLE_OK) {
    multi_ = curl_multi_init();
    share_ = curl_share_init();
  }
  if (const int fd = ::epoll_create1(EPOLL_CLOEXEC); fd >= 0) {
    ErrorCode ec;
    watchList_.assign(fd, ec);
    if (ec) ::close(fd);
  }
  // One multi handle keeps the connections and the DNS cache for all its exchanges;
  // the share adds the TLS sessions, which curl keeps per exchange otherwise. Only
  // the loop's thread uses the share, so it needs no locks.
  const bool ok =
      multi_ && share_ && watchList_.is_open() &&
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlLoop::onSocket) == CURLM_OK &&
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlLoop::onTimer) == CURLM_OK &&
      curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this) == CURLM_OK &&
      curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(idleConnections)) == CURLM_OK;
  if (!ok) {
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
    multi_ = nullptr;
    share_ = nullptr;
  } else {
    awaitEvents();
  }
}

CurlLoop::~CurlLoop() {
  close();
  // Closes the connections kept for reuse while the share they used still exists.
  if (multi_) curl_multi_cleanup(multi_);
  if (share_) curl_share_cleanup(share_);
}

std::optional<CurlLoop::Refused> CurlLoop::add(std::unique_ptr<Exchange> exchange) {
  Exchange& added = *exchange;
  Transfer& transfer = added.transfer;
  const auto refuse = [&](Result result) { return Refused{std::move(result), std::move(added.done)}; };
  if (closed_ || added.stop.stop_requested()) return refuse(transfer.canceled());
  if (!multi_ || !transfer.valid()) return refuse(transfer.failure("cannot set up the HTTP client"));
  // Configured on the loop's thread, which alone may touch the share that it names.
  if (const CURLcode rc = transfer.configure(share_, &added); rc != CURLE_OK) {
    return refuse(transfer.failure(curl_easy_strerror(rc)));
  }
  if (const CURLMcode mc = curl_multi_add_handle(multi_, transfer.easy()); mc != CURLM_OK) {
    return refuse(transfer.failure(curl_multi_strerror(mc)));
  }
  added.id = ++lastExchange_;
  running_.emplace(added.id, std::move(exchange));
  // A stop that fires from here on, or fired just now, ends the exchange as soon as
  // the loop comes to it.
  added.onStop.emplace(added.stop, Exchange::Cut{this, added.id});
  // curl asks to be run at once for every new exchange. Run now, the request is on
  // the wire before the caller's other work instead of a loop turn later; what ends
  // meanwhile is told on the next turn, since the caller does not expect it yet.
  if (std::exchange(due_, false)) act(CURL_SOCKET_TIMEOUT, 0, true);
  return std::nullopt;
}

void CurlLoop::close() {
  closed_ = true;
  std::vector<uint64_t> ids;
  ids.reserve(running_.size());
  for (const auto& entry : running_) ids.push_back(entry.first);
  // Oldest first, as they were started.
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) end(id, CURLE_ABORTED_BY_CALLBACK);
  timer_.cancel();
}

void CurlLoop::end(uint64_t id, CURLcode code) {
  const auto found = running_.find(id);
  if (found == running_.end()) return;  // ended already; a stop came too late
  std::unique_ptr<Exchange> exchange = std::move(found->second);
  running_.erase(found);
  // Removed before anything else, so that curl keeps or closes the connection now.
  curl_multi_remove_handle(multi_, exchange->transfer.easy());
  exchange->onStop.reset();
  Result result = exchange->transfer.result(code);
  Done done = std::move(exchange->done);
  // The handle is cleaned up once the caller has its result, which often writes a
  // reply that would otherwise wait for it.
  done(std::move(result));
}

void CurlLoop::act(curl_socket_t fd, int events, bool later) {
  int still = 0;
  curl_multi_socket_action(multi_, fd, events, &still);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    void* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    // The message goes with the handle; what it says is read first.
    const CURLcode code = message->data.result;
    const uint64_t id = static_cast<Exchange*>(owner)->id;
    if (later) {
      asio::post(io_, [this, id, code] { end(id, code); });
    } else {
      end(id, code);
    }
  }
}

void CurlLoop::actIfDue() {
  duePosted_ = false;
  if (std::exchange(due_, false)) act(CURL_SOCKET_TIMEOUT, 0);
}

void CurlLoop::awaitEvents() {
  // Asio sees the watch list edge-triggered: it waits only once the list had nothing
  // to take, and an event coming meanwhile waits in Asio's reactor for this wait.
  watchList_.async_wait(asio::posix::descriptor_base::wait_read, [this](const ErrorCode& ec) {
    if (!ec) takeEvents();
  });
}

void CurlLoop::takeEvents() {
  std::array<epoll_event, kEventsAtOnce> events;
  const int count = ::epoll_wait(watchList_.native_handle(), events.data(), kEventsAtOnce, 0);
  if (count <= 0) return awaitEvents();
  for (int i = 0; i < count; ++i)
    act(static_cast<curl_socket_t>(events[i].data.fd), curlEvents(events[i].events));
  // A socket that curl left ready is in the list again; the loop's other work goes first.
  asio::post(io_, [this] { takeEvents(); });
}

int CurlLoop::onSocket(CURL*, curl_socket_t fd, int what, void* user, void* known) {
  auto& loop = *static_cast<CurlLoop*>(user);
  const int list = loop.watchList_.native_handle();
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
  curl_multi_assign(loop.multi_, fd, &loop);
  return 0;
}

int CurlLoop::onTimer(CURLM*, long milliseconds, void* user) {
  auto& loop = *static_cast<CurlLoop*>(user);
  if (milliseconds < 0) {
    loop.timer_.cancel();
    return 0;
  }
  if (milliseconds == 0) {
    // Due at once, as after every new exchange: the loop's next turn comes sooner, and
    // unlike the timer it costs no system call to arm. An add that runs curl itself
    // first leaves the turn nothing to do.
    loop.due_ = true;
    if (!std::exchange(loop.duePosted_, true)) asio::post(loop.io_, [&loop] { loop.actIfDue(); });
    return 0;
  }
  // Setting the expiry ends the pending wait with operation_aborted, which does nothing.
  loop.timer_.expires_after(std::chrono::milliseconds(milliseconds));
  loop.timer_.async_wait([&loop](const ErrorCode& ec) {
    if (!ec) loop.act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace kestrune::divera
