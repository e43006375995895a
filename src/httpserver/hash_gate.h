// The bound on password hashing: at most a fixed number of hashes run at once,
// so that a crowd of logins cannot take every core; a caller that finds no free
// slot within its wait is turned away. Safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <semaphore>
#include <utility>

namespace kestrune::httpserver {

// A taken slot of a HashGate, given back when it ends.
class HashSlot {
 public:
  explicit HashSlot(std::counting_semaphore<>& free) : free_(&free) {}
  HashSlot(HashSlot&& other) noexcept : free_(std::exchange(other.free_, nullptr)) {}
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
  HashSlot& operator=(HashSlot&&) = delete;
  ~HashSlot() {
    if (free_ != nullptr) free_->release();
  }

 private:
  std::counting_semaphore<>* free_;
};

class HashGate {
 public:
  // A gate of `slots` slots, at least one.
  explicit HashGate(ptrdiff_t slots);

  // Half the machine's cores, at least one: the rest stays for everything else.
  static ptrdiff_t defaultSlots();

  // A slot as soon as one is free, or nothing when none frees up within `wait`.
  std::optional<HashSlot> enter(std::chrono::milliseconds wait);

 private:
  std::counting_semaphore<> free_;
};

}  // namespace kestrune::httpserver
