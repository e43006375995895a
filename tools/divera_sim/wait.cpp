/*
 * Blocks the calling thread on a condition variable without a notifier; the constantly false
 * predicate turns spurious wake-ups into further waiting.
 */
#include "divera_sim/wait.h"

#include <condition_variable>
#include <mutex>

namespace kestrune::sim {

void waitFor(std::stop_token stop, std::optional<std::chrono::milliseconds> duration) {
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  const auto nothing = [] { return false; };
  if (duration) {
    never.wait_for(lock, stop, *duration, nothing);
  } else {
    never.wait(lock, stop, nothing);
  }
}

}  // namespace kestrune::sim
