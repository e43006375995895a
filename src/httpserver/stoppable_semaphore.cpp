#include "httpserver/stoppable_semaphore.h"

namespace kestrune::httpserver {

bool StoppableSemaphore::acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // A stop that has already come wins over a free slot, so that nothing starts after it.
  if (stop.stop_requested()) return false;
  if (!freed_.wait(lock, stop, [this] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void StoppableSemaphore::release() {
  {
    const std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace kestrune::httpserver
