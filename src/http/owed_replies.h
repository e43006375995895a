// Counts the replies that work handed back by handlers still owes, so that the server
// outlives the work that will answer through it. Internal to the engine; safe for use
// from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kestrune::http {

class OwedReplies {
 public:
  // One more reply owed.
  void add();
  // One fewer; the last one wakes wait().
  void settle();
  // Returns once nothing is owed.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable none_;
  size_t owed_ = 0;  // guarded by mu_
};

}  // namespace kestrune::http
