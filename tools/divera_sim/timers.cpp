#include "divera_sim/timers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>

namespace kestrune::sim {
namespace {

namespace asio = boost::asio;

// One wait: its timer, the function it ends in, and the watch on its stop token.
struct Pending : std::enable_shared_from_this<Pending> {
  struct Cut {
    std::weak_ptr<Pending> pending;
    void operator()() const noexcept {
      // The timer belongs to the timers' thread.
      if (auto alive = pending.lock())
        asio::post(alive->timer.get_executor(), [alive] { alive->timer.cancel(); });
    }
  };

  Pending(asio::io_context& io, std::move_only_function<void()> then) : timer(io), then(std::move(then)) {}

  asio::steady_timer timer;
  std::move_only_function<void()> then;
  std::optional<std::stop_callback<Cut>> onStop;
};

}  // namespace

Timers::Timers() : busy_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

Timers::~Timers() {
  busy_.reset();
  io_.stop();
  thread_.join();
}

void Timers::after(std::chrono::milliseconds duration, std::stop_token stop,
                   std::move_only_function<void()> then) {
  // Set up on the timers' thread, which alone touches a wait from here on.
  asio::post(io_, [this, duration, stop = std::move(stop), then = std::move(then)]() mutable {
    auto pending = std::make_shared<Pending>(io_, std::move(then));
    pending->timer.expires_after(duration);
    // Expired or cut short, the wait ends the same way.
    pending->timer.async_wait([pending](const boost::system::error_code&) {
      pending->onStop.reset();
      pending->then();
    });
    pending->onStop.emplace(stop, Pending::Cut{pending});
  });
}

}  // namespace kestrune::sim
