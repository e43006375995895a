// The memory that all connections of one server may hold for request heads beyond
// a small allowance each, so that a thousand clients sending huge unfinished heads
// cost a bounded sum instead of a megabyte each. Internal to the server; safe for
// use from many threads at once.
#pragma once

#include <cstddef>
#include <mutex>

#include "http/limits.h"
#include "http/memory_trim.h"

namespace kestrune::http {

class HeaderBudget {
 public:
  // At most `total` bytes at a time.
  explicit HeaderBudget(size_t total) : total_(total) {}

  // Takes `bytes` more; false, taking nothing, when they are not left.
  bool take(size_t bytes);
  // Gives back `bytes` taken before.
  void give(size_t bytes);

 private:
  const size_t total_;
  std::mutex mu_;
  size_t taken_ = 0;  // guarded by mu_
  // What a flood of heads held goes back to the system once it is over.
  MemoryTrim trim_{limits::kTrimAfterHeaderBytes};
};

}  // namespace kestrune::http
