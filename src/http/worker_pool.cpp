#include "http/worker_pool.h"

#include <system_error>

namespace kestrune::http {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(maxThreads), idleTime_(idleTime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return threads_.empty(); });
  joinFinished(lock);
}

void WorkerPool::submit(std::function<void()> job) {
  std::unique_lock lock(mu_);
  joinFinished(lock);
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    wake_.notify_one();
    return;
  }
  if (threads_.size() >= maxThreads_) return;
  const Thread slot = threads_.emplace(threads_.end());
  try {
    // The new thread touches its slot only under the lock, after this assignment.
    *slot = std::thread([this, slot] { run(slot); });
  } catch (const std::system_error&) {
    // Out of threads: the job waits for one of those running.
    threads_.erase(slot);
  }
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::run(Thread self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting for the next one
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, idleTime_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  // A thread cannot join itself; it hands its handle to whoever comes next.
  finished_.push_back(std::move(*self));
  threads_.erase(self);
  ended_.notify_all();
}

void WorkerPool::joinFinished(std::unique_lock<std::mutex>& lock) {
  if (finished_.empty()) return;
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (std::thread& thread : done) thread.join();
  lock.lock();
}

}  // namespace kestrune::http
