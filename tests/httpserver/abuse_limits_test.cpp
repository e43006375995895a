// The per-address bounds on guessing, on their own: the table that holds them,
// the login throttle, the sender token bucket and the hashing gate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "httpserver/address_table.h"
#include "httpserver/hash_gate.h"
#include "httpserver/limits.h"
#include "httpserver/login_throttle.h"
#include "httpserver/sender_limiter.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(AddressTable, ForgetsTheAddressTouchedLeastRecently) {
  AddressTable<int> table(2);
  table.touch("a") = 1;
  table.touch("b") = 2;
  table.touch("a");  // now b is the oldest
  table.touch("c") = 3;
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find("b"), nullptr);
  ASSERT_NE(table.find("a"), nullptr);
  EXPECT_EQ(*table.find("a"), 1);
  table.erase("a");
  table.erase("unknown");
  EXPECT_EQ(table.find("a"), nullptr);
  EXPECT_EQ(table.touch("d"), 0) << "a new entry starts empty";
  EXPECT_EQ(table.size(), 2u);
}

constexpr int64_t kT0 = 1'700'000'000;

TEST(LoginThrottle, LocksOutAfterFiveFailuresDoublingUpToFifteenMinutes) {
  LoginThrottle throttle;
  int64_t now = kT0;
  for (size_t i = 0; i + 1 < limits::kLoginFailuresAllowed; ++i) {
    throttle.failed("192.0.2.1", now);
    EXPECT_EQ(throttle.wait("192.0.2.1", now), 0) << "failure " << i + 1;
  }
  // Each further failure, once the lock is over, locks for twice as long, up to 15 minutes.
  for (const int64_t lock : {60, 120, 240, 480, 900, 900}) {
    SCOPED_TRACE(lock);
    throttle.failed("192.0.2.1", now);
    EXPECT_EQ(throttle.wait("192.0.2.1", now), lock);
    EXPECT_EQ(throttle.wait("192.0.2.1", now + lock - 1), 1);
    EXPECT_EQ(throttle.wait("192.0.2.2", now), 0) << "other addresses are not affected";
    now += lock;
    EXPECT_EQ(throttle.wait("192.0.2.1", now), 0);
  }
  throttle.succeeded("192.0.2.1");
  throttle.failed("192.0.2.1", now);
  EXPECT_EQ(throttle.wait("192.0.2.1", now), 0) << "a success starts afresh";
}

TEST(LoginThrottle, CountsOnlyFailuresWithinTheWindow) {
  LoginThrottle throttle;
  // Four failures, then a quiet quarter of an hour: they no longer count.
  for (int i = 0; i < 4; ++i) throttle.failed("a", kT0 + i);
  const int64_t later = kT0 + 3 + limits::kLoginFailureWindow.count();
  throttle.failed("a", later);
  EXPECT_EQ(throttle.wait("a", later), 0);
  // One of the four is still inside the window from here.
  LoginThrottle other;
  for (int i = 0; i < 4; ++i) other.failed("a", kT0 + i * 100);
  other.failed("a", kT0 + limits::kLoginFailureWindow.count() - 1);
  EXPECT_EQ(other.wait("a", kT0 + limits::kLoginFailureWindow.count() - 1), 60);
}

TEST(LoginThrottle, AQuietWindowAfterALockStartsTheDoublingAfresh) {
  LoginThrottle throttle;
  for (int i = 0; i < 5; ++i) throttle.failed("a", kT0);
  throttle.failed("a", kT0 + 60);
  EXPECT_EQ(throttle.wait("a", kT0 + 60), 120);
  const int64_t quiet = kT0 + 180 + limits::kLoginFailureWindow.count();
  for (int i = 0; i < 5; ++i) throttle.failed("a", quiet);
  EXPECT_EQ(throttle.wait("a", quiet), 60);
}

TEST(SenderLimiter, AllowsThirtyFailuresThenRefillsOnePerMinute) {
  SenderLimiter limiter;
  for (size_t i = 0; i < limits::kSenderCheckBurst; ++i) {
    ASSERT_EQ(limiter.admit("192.0.2.1", kT0).retryAfter, 0) << "check " << i + 1;
    limiter.failed("192.0.2.1", kT0);
  }
  const SenderLimiter::Verdict first = limiter.admit("192.0.2.1", kT0);
  EXPECT_EQ(first.retryAfter, 60);
  EXPECT_TRUE(first.log);
  // Logged once a minute however often refused.
  EXPECT_FALSE(limiter.admit("192.0.2.1", kT0 + 30).log);
  EXPECT_EQ(limiter.admit("192.0.2.1", kT0 + 30).retryAfter, 30);
  EXPECT_EQ(limiter.admit("192.0.2.2", kT0).retryAfter, 0) << "other addresses are not affected";

  // A minute later one check is back; its failure empties the bucket again.
  EXPECT_EQ(limiter.admit("192.0.2.1", kT0 + 60).retryAfter, 0);
  limiter.failed("192.0.2.1", kT0 + 60);
  const SenderLimiter::Verdict again = limiter.admit("192.0.2.1", kT0 + 60);
  EXPECT_EQ(again.retryAfter, 60);
  EXPECT_TRUE(again.log) << "a minute after the last line";

  // Half an hour of quiet refills the whole burst.
  const int64_t later = kT0 + 60 + 30 * 60;
  for (size_t i = 0; i < limits::kSenderCheckBurst; ++i) {
    ASSERT_EQ(limiter.admit("192.0.2.1", later).retryAfter, 0) << "check " << i + 1;
    limiter.failed("192.0.2.1", later);
  }
  EXPECT_GT(limiter.admit("192.0.2.1", later).retryAfter, 0);
}

TEST(HashGate, TurnsAwayWhoFindsNoFreeSlotInTime) {
  EXPECT_GE(HashGate::defaultSlots(), 1);
  HashGate gate(1);
  std::optional<HashSlot> held = gate.enter(0ms);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(gate.enter(20ms).has_value());
  // A slot given back while someone waits is theirs.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  EXPECT_TRUE(gate.enter(5s).has_value());
  releaser.join();
}

}  // namespace
}  // namespace kestrune::httpserver
