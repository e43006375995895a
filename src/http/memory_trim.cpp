#include "http/memory_trim.h"

#include <malloc.h>

#include <system_error>

namespace kestrune::http {

MemoryTrim::~MemoryTrim() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  woken_.notify_all();
  if (trimmer_.joinable()) trimmer_.join();
}

void MemoryTrim::note(size_t count) {
  std::lock_guard lock(mu_);
  if (count > peak_) peak_ = count;
  // While a trim is on its way, the next change looks again.
  if (peak_ < minPeak_ || count > peak_ / 4 || trimming_) return;
  peak_ = count;
  if (trimmer_.joinable()) trimmer_.join();  // done with its work, at most a moment from its end
  try {
    trimming_ = true;
    trimmer_ = std::thread([this] {
      // A moment later the rest of the burst has gone too.
      std::unique_lock wait(mu_);
      if (woken_.wait_for(wait, limits::kTrimDelay, [this] { return ending_; })) return;
      wait.unlock();
      ::malloc_trim(0);
      trimming_ = false;
    });
  } catch (const std::system_error&) {
    // Out of threads: the memory stays with the allocator, where it is reused.
    trimming_ = false;
  }
}

}  // namespace kestrune::http
