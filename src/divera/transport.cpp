#include "divera/transport.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "divera/curl_loop.h"

namespace kestrune::divera {

namespace asio = boost::asio;

// The transport's own loop, for the calls of threads without a LoopCalls. Hand-overs
// come from any thread; everything else runs on the loop's thread.
struct Transport::Loop {
  Loop();
  ~Loop();

  // Hands `exchange` to the loop's thread.
  void post(std::unique_ptr<CurlLoop::Exchange> exchange);
  void run();

  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  CurlLoop curl{io, kMaxIdleConnections};
  std::thread thread;  // last, so that it starts when everything else is there
};

Transport::Loop::Loop() {
  try {
    thread = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // Without a thread every call is answered at once with a failure (see post).
  }
}

Transport::Loop::~Loop() {
  if (!thread.joinable()) return;
  asio::post(io, [this] {
    curl.close();
    // Exchanges handed over before this are turned away before the loop ends.
    asio::post(io, [this] { io.stop(); });
  });
  thread.join();
}

void Transport::Loop::post(std::unique_ptr<CurlLoop::Exchange> exchange) {
  if (!thread.joinable()) return exchange->done(exchange->transfer.failure("cannot set up the HTTP client"));
  asio::post(io, [this, exchange = std::move(exchange)]() mutable { curl.add(std::move(exchange)); });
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

// A multi handle on the loop of the thread that made it. Exchanges and results handed
// over on that thread wait here for the loop's next turn, where an exchange still
// waiting when the loop has stopped is found and ended, not lost in the loop's queue.
struct LoopCalls::Local {
  // What start or answer handed over: an exchange, or a result already known.
  struct Handed {
    std::unique_ptr<CurlLoop::Exchange> exchange;
    std::optional<Result> answer{};
    Transport::Done done{};
  };

  explicit Local(asio::io_context& io) : io(io), curl(io, kMaxIdleConnectionsPerLoop) {}

  void hand(Handed handed) {
    waiting.push_back(std::move(handed));
    if (woken) return;
    woken = true;
    asio::post(io, [this] { takeUp(); });
  }

  // Whatever a result starts now waits for the next round of this same turn.
  void takeUp() {
    for (size_t i = 0; i < waiting.size(); ++i) {
      Handed next = std::move(waiting[i]);
      if (next.exchange) {
        curl.add(std::move(next.exchange));
      } else {
        next.done(std::move(*next.answer));
      }
    }
    waiting.clear();
    woken = false;
  }

  asio::io_context& io;
  CurlLoop curl;
  std::vector<Handed> waiting;
  bool woken = false;  // a takeUp is on its way
};

thread_local LoopCalls::Local* LoopCalls::here_ = nullptr;

LoopCalls::LoopCalls(asio::io_context& loop)
    : local_(std::make_unique<Local>(loop)), outer_(std::exchange(here_, local_.get())) {}

LoopCalls::~LoopCalls() {
  // Unbound first, so that what the cancelled exchanges start goes elsewhere.
  here_ = outer_;
  local_->curl.close();
  local_->takeUp();  // exchanges come to a closed handle, which ends them as cancelled
}

Transport::Transport() : loop_(std::make_unique<Loop>()) {}
Transport::~Transport() = default;

void Transport::start(std::stop_token stop, std::string_view method, const Outgoing& out,
                      std::optional<std::string> body, Done done) {
  auto exchange =
      std::make_unique<CurlLoop::Exchange>(std::move(stop), method, out, std::move(body), std::move(done));
  if (LoopCalls::Local* here = LoopCalls::here_) return here->hand({.exchange = std::move(exchange)});
  loop_->post(std::move(exchange));
}

Result Transport::send(std::stop_token stop, std::string_view method, const Outgoing& out,
                       std::optional<std::string> body) {
  std::promise<Result> made;
  std::future<Result> result = made.get_future();
  loop_->post(std::make_unique<CurlLoop::Exchange>(std::move(stop), method, out, std::move(body),
                                                   [&made](Result r) { made.set_value(std::move(r)); }));
  return result.get();
}

void Transport::answer(Result result, Done done) {
  if (LoopCalls::Local* here = LoopCalls::here_) {
    return here->hand({.exchange = nullptr, .answer = std::move(result), .done = std::move(done)});
  }
  if (!loop_->thread.joinable()) return done(std::move(result));
  asio::post(loop_->io,
             [result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
}

}  // namespace kestrune::divera
