// The series of one Prometheus metric family by their label values, found again
// without a lock or a label map once seen. Counting happens on every request, and
// the family's own lookup builds a map of strings each time; the label values
// here come from small fixed sets (sources, outcomes, kinds, status classes), so a
// short list scanned in order holds them all. Internal to httpserver.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace kestrune::httpserver {

template <class Metric>
class MetricSeries {
 public:
  // The series labelled (`first`, `second`); `make` creates it in the family when
  // it was not seen before and returns a reference that stays valid.
  template <class Make>
  Metric& find(std::string_view first, std::string_view second, Make make) {
    const size_t seen = size_.load(std::memory_order_acquire);
    if (Metric* metric = scan(0, seen, first, second)) return *metric;
    std::lock_guard lock(mu_);
    const size_t now = size_.load(std::memory_order_relaxed);
    if (Metric* metric = scan(seen, now, first, second)) return *metric;
    Metric& made = make();
    // Beyond the list's room a series is still counted, only found the slow way.
    if (now < kCapacity) {
      slots_[now] = Slot{std::string(first), std::string(second), &made};
      size_.store(now + 1, std::memory_order_release);
    }
    return made;
  }

 private:
  struct Slot {
    std::string first, second;
    Metric* metric = nullptr;
  };
  static constexpr size_t kCapacity = 64;

  // Slots below size_ are written once, before size_ counts them, and never again.
  Metric* scan(size_t from, size_t to, std::string_view first, std::string_view second) const {
    for (size_t i = from; i < to; ++i) {
      if (slots_[i].first == first && slots_[i].second == second) return slots_[i].metric;
    }
    return nullptr;
  }

  std::array<Slot, kCapacity> slots_;
  std::atomic<size_t> size_{0};
  std::mutex mu_;  // serialises adding a slot
};

}  // namespace kestrune::httpserver
