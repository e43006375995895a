// Counts the replies that work handed back by handlers still owes, so that the server
// outlives the work that will answer through it. Internal to the engine; safe for use
// from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace kestrune::http {

class OwedReplies {
 public:
  // One more reply owed.
  void add() { owed_.fetch_add(1, std::memory_order_relaxed); }
  // One fewer; the last one wakes wait().
  void settle() {
    if (owed_.fetch_sub(1, std::memory_order_acq_rel) == 1) owed_.notify_all();
  }
  // Returns once nothing is owed.
  void wait() {
    for (size_t now = owed_.load(std::memory_order_acquire); now != 0;
         now = owed_.load(std::memory_order_acquire)) {
      owed_.wait(now, std::memory_order_acquire);
    }
  }

 private:
  std::atomic<size_t> owed_{0};
};

}  // namespace kestrune::http
