// Threads for blocking work: the pool starts a thread whenever no idle one can take
// a new job (up to a maximum; a bounded number of further jobs wait, and beyond them
// jobs are refused), and a thread idle for a while ends. So a few slow jobs never
// hold up the others, a flood cannot queue without limit, and a quiet process keeps
// no threads.
// Under a stream of short jobs a few idle threads wait busily for the next one, so
// that handing a job over rarely costs a sleep and a wake-up.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/limits.h"
#include "http/memory_trim.h"

namespace kestrune::http {

class WorkerPool {
 public:
  // At most `maxThreads` threads and `maxQueued` jobs waiting for one; at most
  // `maxSpinning` threads wait busily for up to `spinTime` before they sleep; a
  // thread asleep for `idleTime` ends.
  WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleTime, size_t maxSpinning,
             std::chrono::microseconds spinTime);
  // Runs the jobs still queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job, or returns false and drops it unrun when `maxQueued` jobs wait
  // already; a job must not throw.
  bool submit(std::move_only_function<void()> job);

  // Threads alive now, busy or idle.
  size_t threadCount() const;

 private:
  // A thread's own place to sleep. Whoever takes the worker off parked_ wakes it
  // after dropping the pool's lock, so that the woken thread does not run into that
  // lock still held; a worker taken off the list waits for the wake-up before
  // anything else, and wake() is done with the worker once it drops the worker's lock.
  struct Worker {
    std::thread thread;
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;  // guarded by mu

    void wake();
    // Waits for wake() at most `limit` (forever when empty); false on time-out.
    bool sleep(std::optional<std::chrono::milliseconds> limit);
  };
  using Slot = std::list<Worker>::iterator;

  void run(Slot self);
  // Returns when a job is queued, the pool stops or the spin time is over.
  void spinForJob() const;
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  const size_t maxQueued_;
  const std::chrono::milliseconds idleTime_;
  const size_t maxSpinning_;
  const std::chrono::microseconds spinTime_;
  mutable std::mutex mu_;
  std::condition_variable ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::atomic<size_t> queued_{0};  // jobs_.size(), for spinning threads that hold no lock
  std::atomic<bool> stopping_{false};
  size_t spinning_ = 0;
  size_t busy_ = 0;              // running a job
  size_t waking_ = 0;            // taken off parked_ and not yet back at the queue
  std::vector<Worker*> parked_;  // asleep, the most recent last: it is woken first,
                                 // so that threads beyond the need stay asleep and end
  std::list<Worker> workers_;
  std::vector<std::thread> finished_;           // ended threads, joined by the next caller
  MemoryTrim trim_{limits::kTrimAfterWorkers};  // for what the threads of a burst left
};

}  // namespace kestrune::http
