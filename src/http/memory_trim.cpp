#include "http/memory_trim.h"

#include <malloc.h>

#include <system_error>

namespace kestrune::http {

MemoryTrim::~MemoryTrim() {
  if (trimmer_.joinable()) trimmer_.join();
}

void MemoryTrim::note(size_t count) {
  std::lock_guard lock(mu_);
  if (count > peak_) peak_ = count;
  // While a trim runs, the next change looks again.
  if (peak_ < minPeak_ || count > peak_ / 4 || trimming_) return;
  peak_ = count;
  if (trimmer_.joinable()) trimmer_.join();  // done with its work, at most a moment from its end
  try {
    trimming_ = true;
    trimmer_ = std::thread([this] {
      ::malloc_trim(0);
      trimming_ = false;
    });
  } catch (const std::system_error&) {
    // Out of threads: the memory stays with the allocator, where it is reused.
    trimming_ = false;
  }
}

}  // namespace kestrune::http
