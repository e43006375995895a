// Waits that hold no thread, for replies the simulator delays: one thread runs an
// event loop for every pending wait, so that thousands of delayed requests cost
// timers, not threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace kestrune::sim {

class Timers {
 public:
  Timers();
  // Ends the waits still pending without calling their functions.
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Calls `then` on the timers' thread once `duration` has passed or `stop` fires,
  // whichever comes first; `then` must not block.
  void after(std::chrono::milliseconds duration, std::stop_token stop, std::move_only_function<void()> then);

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_;
  std::thread thread_;
};

}  // namespace kestrune::sim
