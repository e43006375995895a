#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;

// Polls until `done` holds, for at most ten seconds.
template <class Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(WorkerPool, GrowsForBlockedJobsAndRetiresIdleThreads) {
  WorkerPool pool(4, 50ms);
  std::latch release(1);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  auto blocking = [&] {
    ++started;
    release.wait();
    ++finished;
  };
  for (int i = 0; i < 5; ++i) pool.submit(blocking);
  // Four jobs run at once, the fifth waits for a thread instead of a fifth one starting.
  EXPECT_TRUE(eventually([&] { return started == 4; }));
  EXPECT_EQ(pool.threadCount(), 4u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 4);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return finished == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.threadCount() == 0; }));

  // A quiet pool starts again when work comes.
  pool.submit([&] { ++finished; });
  EXPECT_TRUE(eventually([&] { return finished == 6; }));
}

TEST(WorkerPool, RunsQueuedJobsBeforeItEnds) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, 10s);
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace kestrune::http
