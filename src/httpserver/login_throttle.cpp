/*
 * Keeps the recent failures and the current lock of an address together in one table entry, which
 * all three operations reach under the same mutex.
 */
#include "httpserver/login_throttle.h"

#include <algorithm>
#include <iterator>

#include "httpserver/limits.h"

namespace kestrune::httpserver {
namespace {

constexpr int64_t kWindow = limits::kLoginFailureWindow.count();
constexpr int64_t kFirst = limits::kFirstLockout.count();
constexpr int64_t kLongest = limits::kLongestLockout.count();

}  // namespace

LoginThrottle::LoginThrottle() : table_(limits::kTrackedAddresses) {}

int64_t LoginThrottle::wait(std::string_view address, int64_t now) {
  std::lock_guard lock(mu_);
  const Entry* entry = table_.find(address);
  if (entry == nullptr || entry->lockedUntil <= now) return 0;
  return entry->lockedUntil - now;
}

void LoginThrottle::failed(std::string_view address, int64_t now) {
  std::lock_guard lock(mu_);
  Entry& entry = table_.touch(address);
  std::erase_if(entry.failures, [now](int64_t at) { return at <= now - kWindow; });
  // A window without failures, after the last lock has ended, starts the doubling afresh.
  if (entry.failures.empty() && entry.lockedUntil + kWindow <= now) entry.nextLockout = 0;
  entry.failures.push_back(now);
  // Five times are enough to tell that the limit is reached, so the list stays that short.
  if (entry.failures.size() > limits::kLoginFailuresAllowed) entry.failures.erase(entry.failures.begin());
  // Once locked, every further failure of the streak locks again, for longer.
  if (entry.nextLockout == 0 && entry.failures.size() < limits::kLoginFailuresAllowed) return;
  // With the present limits the fifth failure locks for 60 s and the following ones for 120, 240,
  // 480 and then 900 s, as 960 would exceed the ceiling.
  entry.nextLockout = entry.nextLockout == 0 ? kFirst : std::min(entry.nextLockout * 2, kLongest);
  entry.lockedUntil = now + entry.nextLockout;
}

void LoginThrottle::succeeded(std::string_view address) {
  std::lock_guard lock(mu_);
  table_.erase(address);
}

}  // namespace kestrune::httpserver
