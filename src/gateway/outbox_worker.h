// The outbox's worker: sends the deliveries waiting in the outbox again, with
// exponential backoff and jitter, honouring Divera's Retry-After, until Divera
// accepts them or the retry window has passed. A message's deliveries go out in
// mapping order; a bounded number of attempts run at once; each attempt is
// recorded in the journal, and the rule memory learns how each ended, as it does of
// a delivery made at once. What is sent is the request as first built, with the
// Divera settings current at the attempt. Queuing is the dispatcher's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "divera/client.h"
#include "gateway/rule_memory.h"
#include "journal/journal.h"
#include "journal/outbox.h"

namespace kestrune::gateway {

// Sends one queued delivery: posts `body`, JSON text, to `path` with the Divera
// settings of the moment. The seam between the worker and the network.
class Resender {
 public:
  virtual ~Resender() = default;
  virtual divera::Result resend(std::stop_token stop, std::string_view path, std::string_view body) const = 0;
};

// The Resender that posts through `client`, which must outlive it.
class ClientResender final : public Resender {
 public:
  explicit ClientResender(const divera::Client& client) : client_(&client) {}
  divera::Result resend(std::stop_token stop, std::string_view path, std::string_view body) const override;

 private:
  const divera::Client* client_;
};

// How long to wait after the `failedAttempts`-th failed attempt (1 or more): 5 s,
// doubling, at most 5 min, shortened by up to a fifth by `jitter` in [0, 1); a
// `retryAfter` that Divera asked for replaces it.
std::chrono::milliseconds retryDelay(int64_t failedAttempts, std::optional<std::chrono::seconds> retryAfter,
                                     double jitter);

// The Retry-After of `sent` where it asks to come back later (429, 503); else nothing.
std::optional<std::chrono::seconds> retryAfterOf(const divera::Result& sent);

// A fresh jitter for retryDelay, uniform in [0, 1).
double drawJitter();

// Whether an attempt that failed with `sent` is worth another one: a passing
// failure, or one that the administrator can mend in the settings (the access
// key, the base URL). Other refusals of the request itself are final.
bool worthRetrying(const divera::Result& sent);

class OutboxWorker {
 public:
  struct Settings {
    journal::Outbox* outbox = nullptr;    // must outlive the worker
    journal::Journal* journal = nullptr;  // where attempts are recorded; may be null
    const Resender* resender = nullptr;   // must outlive the worker
    RuleMemory* memory = nullptr;         // told of alarms opened and closed; may be null
    // The current Divera settings: the retry window, and dry run, which holds attempts back.
    std::function<config::DiveraConfig()> divera;
    base::Clock clock = base::now;
    size_t concurrency = 4;  // attempts in flight at most
    std::function<double()> jitter = drawJitter;
    std::function<void(std::string_view)> log{};  // expired deliveries and outbox faults
  };

  // Starts the worker, which resumes every delivery the outbox holds.
  explicit OutboxWorker(Settings settings);
  // stop(), then waits for the threads.
  ~OutboxWorker();
  OutboxWorker(const OutboxWorker&) = delete;
  OutboxWorker& operator=(const OutboxWorker&) = delete;

  // Tells the worker to look again: something was queued or made due.
  void wake();
  // Starts no more attempts, lets those in flight end within `grace`, cancels
  // what still runs then and returns once every thread is gone; the outbox stays
  // consistent, and what was not delivered is sent after the next start.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  uint64_t attempts() const { return attempts_.load(); }
  uint64_t delivered() const { return delivered_.load(); }
  uint64_t expired() const { return expired_.load(); }
  size_t inFlight() const;

 private:
  void run(std::stop_token stop);
  // Waits for a due delivery and marks it in flight; nothing once stopping.
  std::optional<journal::Waiting> claim();
  // With mu_ held, once in a while: deletes messages long finished.
  void pruneWhenDue(base::Instant now);
  void attempt(const journal::Waiting& waiting);
  // Ends or reschedules `waiting` after `sent` failed.
  void failed(const journal::Waiting& waiting, const divera::Result& sent, journal::Delivery record);
  void expire(const journal::Waiting& waiting, std::string_view why, std::optional<journal::Delivery> record);
  // Tells the rule memory how the attempt at `waiting` ended, once it is sent or given up.
  void settle(const journal::Waiting& waiting, const divera::Result& sent,
              const journal::Delivery& record) const;
  void noteAttempt(const journal::Waiting& waiting, std::optional<journal::Delivery> record,
                   std::optional<journal::Outcome> settled);
  void log(const std::string& line) const;
  base::Instant windowEnd(const journal::Waiting& waiting) const;

  const Settings settings_;
  std::atomic<uint64_t> attempts_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> expired_{0};

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable idle_;  // an attempt ended
  std::vector<int64_t> inFlight_;
  uint64_t signals_ = 0;
  bool stopping_ = false;
  bool unreadable_ = false;  // the last look at the outbox failed
  std::chrono::steady_clock::time_point pruneAt_{};
  std::stop_source cancel_;  // fired when the grace of stop() has passed

  std::vector<std::jthread> threads_;  // last: they start after and stop before the members they use
};

}  // namespace kestrune::gateway
