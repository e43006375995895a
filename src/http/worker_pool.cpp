#include "http/worker_pool.h"

#include <algorithm>
#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrune::http {
namespace {

// Tells the processor that this is a wait loop, which saves power and leaves the
// core to its sibling thread.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, size_t maxQueued, std::chrono::milliseconds idleTime,
                       size_t maxSpinning, std::chrono::microseconds spinTime)
    : maxThreads_(maxThreads),
      maxQueued_(maxQueued),
      idleTime_(idleTime),
      maxSpinning_(maxSpinning),
      spinTime_(spinTime) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  waking_ += parked_.size();
  for (Worker* worker : parked_) worker->wake();
  parked_.clear();
  ended_.wait(lock, [&] { return workers_.empty(); });
  joinFinished(lock);
}

bool WorkerPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mu_);
  joinFinished(lock);
  // As many jobs as threads not busy (running or still to start) are taken at once;
  // only the jobs beyond them wait.
  const size_t notBusy = maxThreads_ - busy_;
  if (jobs_.size() >= notBusy + maxQueued_) return false;
  jobs_.push_back(std::move(job));
  queued_.store(jobs_.size(), std::memory_order_release);
  // Spinning threads see the job without being told, and threads woken a moment ago
  // take one each when they come.
  if (jobs_.size() <= spinning_ + waking_) return true;
  if (!parked_.empty()) {
    Worker* worker = parked_.back();
    parked_.pop_back();
    ++waking_;
    lock.unlock();
    worker->wake();
    return true;
  }
  if (workers_.size() >= maxThreads_) return true;
  const Slot slot = workers_.emplace(workers_.end());
  try {
    // The new thread touches its slot only under the lock, after this assignment.
    slot->thread = std::thread([this, slot] { run(slot); });
    trim_.note(workers_.size());
  } catch (const std::system_error&) {
    // Out of threads: the job waits for one of those running.
    workers_.erase(slot);
  }
  return true;
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return workers_.size();
}

void WorkerPool::run(Slot self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::move_only_function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.store(jobs_.size(), std::memory_order_relaxed);
      ++busy_;
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before waiting for the next one
      lock.lock();
      --busy_;
      continue;
    }
    if (stopping_) break;
    if (spinning_ < maxSpinning_) {
      ++spinning_;
      lock.unlock();
      spinForJob();
      lock.lock();
      --spinning_;
      // Found a job or not, the queue is looked at again under the lock before sleeping.
      if (!jobs_.empty() || stopping_) continue;
    }
    parked_.push_back(&*self);
    lock.unlock();
    const bool woken = self->sleep(idleTime_);
    lock.lock();
    if (!woken) {
      const auto listed = std::find(parked_.begin(), parked_.end(), &*self);
      if (listed != parked_.end()) {
        // Idle for the whole time and nobody is waking it: the thread ends.
        parked_.erase(listed);
        break;
      }
      // Taken off the list just now: the wake-up is on its way.
      lock.unlock();
      self->sleep(std::nullopt);
      lock.lock();
    }
    --waking_;
  }
  // A thread cannot join itself; it hands its handle to whoever comes next.
  finished_.push_back(std::move(self->thread));
  workers_.erase(self);
  trim_.note(workers_.size());
  ended_.notify_all();
}

void WorkerPool::spinForJob() const {
  const auto deadline = std::chrono::steady_clock::now() + spinTime_;
  for (unsigned round = 0;; ++round) {
    if (queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_relaxed)) return;
    // The clock is read now and then only; a pause is a few dozen cycles.
    if (round % 64 == 63 && std::chrono::steady_clock::now() >= deadline) return;
    cpuRelax();
  }
}

void WorkerPool::Worker::wake() {
  // Notified under the worker's own lock: once it is released the worker may see the
  // flag, finish, end and be gone, so nothing may touch it after that.
  std::lock_guard guard(mu);
  woken = true;
  cv.notify_one();
}

bool WorkerPool::Worker::sleep(std::optional<std::chrono::milliseconds> limit) {
  std::unique_lock guard(mu);
  auto isWoken = [this] { return woken; };
  if (limit) {
    if (!cv.wait_for(guard, *limit, isWoken)) return false;
  } else {
    cv.wait(guard, isWoken);
  }
  woken = false;
  return true;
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
