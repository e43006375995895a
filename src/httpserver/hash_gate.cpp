/*
 * Limits concurrent hashes with a counting semaphore, whose slots HashSlot gives back.
 */
#include "httpserver/hash_gate.h"

#include <algorithm>
#include <thread>

namespace kestrune::httpserver {

HashGate::HashGate(ptrdiff_t slots) : free_(std::max<ptrdiff_t>(1, slots)) {}

ptrdiff_t HashGate::defaultSlots() {
  // hardware_concurrency may return 0 when the count is unknown; 0 and 1 give one slot, 8 gives
  // four.
  return std::max<ptrdiff_t>(1, static_cast<ptrdiff_t>(std::thread::hardware_concurrency() / 2));
}

std::optional<HashSlot> HashGate::enter(std::chrono::milliseconds wait) {
  if (!free_.try_acquire_for(wait)) return std::nullopt;
  return HashSlot(free_);
}

}  // namespace kestrune::httpserver
