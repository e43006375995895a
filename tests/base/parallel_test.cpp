#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::base {
namespace {

TEST(ParallelFor, CallsEachIndexOnceWithinTheWidth) {
  struct Case {
    size_t count, width;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {3, 8}, {40, 4}, {40, 1}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " on " << c.width);
    std::vector<std::atomic<int>> calls(c.count);
    std::atomic<size_t> running{0};
    std::atomic<size_t> mostAtOnce{0};
    std::mutex threadsMu;
    std::vector<std::thread::id> threads;
    parallelFor(c.count, c.width, [&](size_t i) {
      const size_t now = ++running;
      for (size_t seen = mostAtOnce; now > seen && !mostAtOnce.compare_exchange_weak(seen, now);) {
      }
      // Long enough for the other threads to take indexes of their own.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++calls[i];
      {
        const std::lock_guard lock(threadsMu);
        threads.push_back(std::this_thread::get_id());
      }
      --running;
    });
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(calls[i], 1) << i;
    EXPECT_LE(mostAtOnce, std::max<size_t>(c.width, 1));
    // A width of one (or none) leaves all work to the calling thread.
    if (c.width <= 1) {
      for (const std::thread::id id : threads) EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
}

}  // namespace
}  // namespace kestrune::base
