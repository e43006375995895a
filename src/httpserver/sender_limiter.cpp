#include "httpserver/sender_limiter.h"

#include <algorithm>
#include <cmath>

#include "httpserver/limits.h"

namespace kestrune::httpserver {
namespace {

constexpr double kBurst = static_cast<double>(limits::kSenderCheckBurst);
constexpr double kRefillSeconds = static_cast<double>(limits::kSenderCheckRefill.count());

}  // namespace

SenderLimiter::SenderLimiter() : table_(limits::kTrackedAddresses) {}

void SenderLimiter::refill(Entry& entry, int64_t now) {
  if (entry.checks < 0) {
    entry.checks = kBurst;
  } else if (now > entry.updated) {
    entry.checks = std::min(kBurst, entry.checks + static_cast<double>(now - entry.updated) / kRefillSeconds);
  }
  entry.updated = std::max(entry.updated, now);
}

SenderLimiter::Verdict SenderLimiter::admit(std::string_view address, int64_t now) {
  // Without a refused token anywhere, which is the usual state, every request would
  // wait for the lock to find an empty table.
  if (tracked_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard lock(mu_);
  Entry* entry = table_.find(address);
  if (entry == nullptr) return {};
  refill(*entry, now);
  if (entry->checks >= 1) {
    // A full bucket is what an unknown address has; forgetting it keeps the table small.
    if (entry->checks >= kBurst) {
      table_.erase(address);
      tracked_.store(table_.size(), std::memory_order_release);
    }
    return {};
  }
  Verdict verdict;
  verdict.retryAfter =
      std::max<int64_t>(1, static_cast<int64_t>(std::ceil((1 - entry->checks) * kRefillSeconds)));
  if (entry->loggedAt == 0 || now - entry->loggedAt >= limits::kSenderLimitLogInterval.count()) {
    entry->loggedAt = now;
    verdict.log = true;
  }
  return verdict;
}

void SenderLimiter::failed(std::string_view address, int64_t now) {
  std::lock_guard lock(mu_);
  Entry& entry = table_.touch(address);
  tracked_.store(table_.size(), std::memory_order_release);
  refill(entry, now);
  entry.checks = std::max(0.0, entry.checks - 1);
}

}  // namespace kestrune::httpserver
