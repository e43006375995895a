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
  asio::post(io, [this, exchange = std::move(exchange)]() mutable {
    if (auto refused = curl.add(std::move(exchange))) refused->done(std::move(refused->result));
  });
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

// A multi handle on the loop of the thread that made it. An exchange goes out at once;
// results known at once, a refused exchange's among them, wait here for the loop's next
// turn, where one still waiting when the loop has stopped is found and told, not lost
// in the loop's queue.
struct LoopCalls::Local {
  // A result already known, and whom to tell.
  struct Answer {
    Result result;
    Transport::Done done;
  };

  explicit Local(asio::io_context& io) : io(io), curl(io, kMaxIdleConnectionsPerLoop) {}

  void start(std::unique_ptr<CurlLoop::Exchange> exchange) {
    if (auto refused = curl.add(std::move(exchange)))
      hand({std::move(refused->result), std::move(refused->done)});
  }

  void hand(Answer answer) {
    waiting.push_back(std::move(answer));
    if (woken) return;
    woken = true;
    asio::post(io, [this] { takeUp(); });
  }

  // Whatever an answer starts now waits for the next round of this same turn.
  void takeUp() {
    for (size_t i = 0; i < waiting.size(); ++i) {
      Answer next = std::move(waiting[i]);
      next.done(std::move(next.result));
    }
    waiting.clear();
    woken = false;
  }

  asio::io_context& io;
  CurlLoop curl;
  std::vector<Answer> waiting;
  bool woken = false;  // a takeUp is on its way
};

thread_local LoopCalls::Local* LoopCalls::here_ = nullptr;

LoopCalls::LoopCalls(asio::io_context& loop)
    : local_(std::make_unique<Local>(loop)), outer_(std::exchange(here_, local_.get())) {}

LoopCalls::~LoopCalls() {
  // Unbound first, so that what the cancelled exchanges start goes elsewhere.
  here_ = outer_;
  local_->curl.close();
  local_->takeUp();
}

Transport::Transport() : loop_(std::make_unique<Loop>()) {}
Transport::~Transport() = default;

void Transport::start(std::stop_token stop, std::string_view method, const Outgoing& out,
                      std::optional<std::string> body, Done done) {
  auto exchange =
      std::make_unique<CurlLoop::Exchange>(std::move(stop), method, out, std::move(body), std::move(done));
  if (LoopCalls::Local* here = LoopCalls::here_) return here->start(std::move(exchange));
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
    return here->hand({std::move(result), std::move(done)});
  }
  if (!loop_->thread.joinable()) return done(std::move(result));
  asio::post(loop_->io,
             [result = std::move(result), done = std::move(done)]() mutable { done(std::move(result)); });
}

}  // namespace kestrune::divera
