// A counting semaphore whose wait also ends when a stop is requested, which
// std::counting_semaphore cannot offer. It bounds the Divera calls that one
// request runs at once, so that a cancelled request stops waiting for slots.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace kestrune::httpserver {

class StoppableSemaphore {
 public:
  explicit StoppableSemaphore(std::size_t slots) : free_(slots) {}
  StoppableSemaphore(const StoppableSemaphore&) = delete;
  StoppableSemaphore& operator=(const StoppableSemaphore&) = delete;

  // Takes a slot, waiting for one; false, with no slot taken, once `stop` has fired.
  bool acquire(std::stop_token stop);

  // Returns a slot taken by acquire.
  void release();

 private:
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t free_;
};

}  // namespace kestrune::httpserver
