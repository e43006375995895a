// Counts the deliveries under way that call Divera, up to a bound, so that a storm of
// senders meets an honest refusal instead of a queue without end. Internal to
// httpserver; safe for use from many threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace kestrune::httpserver {

class InFlight {
 public:
  // Holds one place while it lives.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    friend class InFlight;
    explicit Ticket(std::atomic<size_t>* count) : count_(count) {}
    std::atomic<size_t>* count_;  // null once moved from
  };

  // At most `limit` places; the object must outlive its tickets.
  explicit InFlight(size_t limit) : limit_(limit) {}

  // One more place, or none when `limit` are taken.
  std::optional<Ticket> enter() {
    size_t now = count_.load(std::memory_order_relaxed);
    do {
      if (now >= limit_) return std::nullopt;
    } while (!count_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return Ticket(&count_);
  }

 private:
  const size_t limit_;
  std::atomic<size_t> count_{0};
};

}  // namespace kestrune::httpserver
