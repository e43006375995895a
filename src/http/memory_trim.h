// Hands the allocator's free memory back to the system once a burst is over. The
// allocator keeps what thousands of connections or threads freed for reuse, which
// is far more than the process needs at rest; trimming is slow, so it runs on a
// short-lived thread of its own, never on an I/O thread, a moment after most of the
// burst has gone. Internal to the engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "http/limits.h"

namespace kestrune::http {

class MemoryTrim {
 public:
  // Trims soon after a count that reached at least `minPeak` falls to a quarter of its peak.
  explicit MemoryTrim(size_t minPeak) : minPeak_(minPeak) {}
  // Waits for a trim under way; one still waiting for its moment does not happen.
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Notes the count of what costs memory (connections, threads) after it changed; from any thread.
  void note(size_t count);

 private:
  const size_t minPeak_;
  std::mutex mu_;
  std::condition_variable woken_;  // for ending_
  bool ending_ = false;            // guarded by mu_, as are peak_ and trimmer_
  size_t peak_ = 0;                // since the last trim
  std::thread trimmer_;            // the last trim, perhaps still on its way
  std::atomic<bool> trimming_{false};
};

}  // namespace kestrune::http
