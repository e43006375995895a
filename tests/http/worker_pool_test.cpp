#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;

// More waiting jobs than any test here makes.
constexpr size_t kRoomy = 1'000'000;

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
  WorkerPool pool(4, kRoomy, 50ms, 2, 50us);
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

TEST(WorkerPool, RunsEveryJobOfConcurrentSubmitters) {
  // Short jobs from several threads at once race the spinning, sleeping and waking
  // threads for the queue; a lost wake-up would leave a job behind for good.
  constexpr int kSubmitters = 4;
  constexpr int kEach = 5000;
  WorkerPool pool(8, kRoomy, 1ms, 2, 20us);
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int i = 0; i < kSubmitters; ++i) {
    submitters.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        pool.submit([&] { ++done; });
        // Gaps longer than the spin time let threads fall asleep in between.
        if (j % 500 == 0) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  EXPECT_TRUE(eventually([&] { return done == kSubmitters * kEach; }));
  EXPECT_LE(pool.threadCount(), 8u);
}

TEST(WorkerPool, RefusesJobsBeyondTheQueue) {
  WorkerPool pool(2, 1, 10s, 0, 0us);
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocking = [&] {
    release.wait();
    ++ran;
  };
  // Two threads take two jobs, one job waits, and the next is refused unrun, however
  // far the threads have come in taking theirs.
  EXPECT_TRUE(pool.submit(blocking));
  EXPECT_TRUE(pool.submit(blocking));
  EXPECT_TRUE(pool.submit(blocking));
  EXPECT_FALSE(pool.submit(blocking));
  release.count_down();
  EXPECT_TRUE(eventually([&] { return ran == 3; }));
  // With the threads free again there is room.
  EXPECT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
}

TEST(WorkerPool, RunsQueuedJobsBeforeItEnds) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(1, kRoomy, 10s, 1, 50us);
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++done; });
  }
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace kestrune::http
