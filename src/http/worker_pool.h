// Threads for blocking work: the pool starts a thread whenever no idle one can take
// a new job (up to a maximum; further jobs wait), and a thread idle for a while ends.
// So a few slow jobs never hold up the others, and a quiet process keeps no threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::http {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime);
  // Runs the jobs still queued, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; a job must not throw.
  void submit(std::function<void()> job);

  // Threads alive now, busy or idle.
  size_t threadCount() const;

 private:
  using Thread = std::list<std::thread>::iterator;
  void run(Thread self);
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;  // ended threads, joined by the next caller
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace kestrune::http
