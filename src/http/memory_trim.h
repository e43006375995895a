// Hands the allocator's free memory back to the system once a burst is over. The
// allocator keeps what thousands of connections or threads freed for reuse, which
// is far more than the process needs at rest; trimming is slow, so it runs on a
// short-lived thread of its own, never on an I/O thread. Internal to the engine.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kestrune::http {

class MemoryTrim {
 public:
  // Trims whenever a count that reached at least `minPeak` falls to a quarter of its peak.
  explicit MemoryTrim(size_t minPeak) : minPeak_(minPeak) {}
  // Waits for a trim under way.
  ~MemoryTrim();
  MemoryTrim(const MemoryTrim&) = delete;
  MemoryTrim& operator=(const MemoryTrim&) = delete;

  // Notes the count of what costs memory (connections, threads) after it changed; from any thread.
  void note(size_t count);

 private:
  const size_t minPeak_;
  std::mutex mu_;
  size_t peak_ = 0;      // since the last trim; guarded by mu_, as is trimmer_
  std::thread trimmer_;  // the last trim, perhaps still running
  std::atomic<bool> trimming_{false};
};

}  // namespace kestrune::http
