// The outbox: Divera deliveries that failed for a passing reason and wait to be
// sent again, kept in the journal's database. Queuing is on disk before it
// returns; a message's deliveries go out in their mapping order; no delivery is
// ever held twice. It decides nothing about when to send: that is its worker's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "journal/records.h"
#include "journal/sqlite.h"

namespace kestrune::journal {

// What the rules remembered for a queued delivery, brought up to date once it is
// answered: its key's digest (empty when the rule keeps none), the alarm a close
// closes, when its admission marked the key and the mark that it replaced.
struct RuleNote {
  std::string key{};
  std::optional<int64_t> alarmId{};
  base::Instant markedAt{};
  std::optional<base::Instant> previousMark{};
};

// One delivery of a message to queue, as it was first built.
struct QueuedDelivery {
  std::string mappingId{};
  std::string mappingName{};
  DeliveryKind kind = DeliveryKind::Alarm;
  std::string path{};  // the API path it is posted to
  std::string body{};  // the JSON text as first built
  RuleNote rule{};
  // The attempt already made, when this delivery is the one that failed: its
  // status (0 without a reply) and error. Deliveries after it were never tried.
  bool attempted = false;
  int64_t lastStatus = 0;
  std::string lastError{};
};

struct QueuedMessage {
  base::Instant queuedAt{};
  std::string source{};
  std::string channel{};
  std::string title{};
  base::Instant nextAttemptAt{};             // when the first of its deliveries is due
  std::vector<QueuedDelivery> deliveries{};  // in mapping order, at least one
};

// A delivery that waits, with what the worker sends and what the page shows.
struct Waiting {
  int64_t id = 0;
  int64_t messageId = 0;
  base::Instant queuedAt{};
  std::string source{};
  std::string channel{};
  std::string title{};
  std::string mappingId{};
  std::string mappingName{};
  DeliveryKind kind = DeliveryKind::Alarm;
  std::string path{};
  std::string body{};  // empty in the page's list
  RuleNote rule{};
  int64_t attempts = 0;
  int64_t lastStatus = 0;
  std::string lastError{};
  base::Instant nextAttemptAt{};
};

// How a finished delivery ended: accepted, out of time, refused for good by
// Divera, or taken out by an administrator.
enum class Finish { Done, Expired, Failed, Discarded };

// What became of the message of a delivery that finished.
struct Finished {
  bool found = false;  // false: no waiting delivery had that id, nothing changed
  int64_t messageId = 0;
  // The message's outcome once none of its deliveries waits any more: delivered
  // when all were done, partial when some were, failed when none was.
  std::optional<Outcome> settled{};
};

struct OutboxSummary {
  int64_t waiting = 0;
  std::optional<base::Instant> oldestQueuedAt{};  // of those waiting
  int64_t expiredRecently = 0;                    // deliveries expired since the time asked about
};

class Outbox {
 public:
  // The outbox in the journal at `path`, opened (and created, migrated) at first
  // use and again after a failure; `clock` names a corrupt file moved aside.
  Outbox(std::string path, base::Clock clock);
  // Writes what is being queued and stops the outbox's thread.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues `message` in one transaction that is on disk when this returns (shared
  // with the callers queuing at the same time); the message's id, or why nothing
  // was queued.
  base::Result<int64_t> enqueue(const QueuedMessage& message);

  using Done = std::move_only_function<void(base::Result<int64_t>)>;
  // enqueue() without waiting: `done` gets its answer on the outbox's own thread
  // once the message is on disk, and must not block.
  void enqueueThen(QueuedMessage message, Done done);

  // Up to `limit` deliveries due at `now`, each the first still waiting of its
  // message and none of `skip`, earliest due first.
  base::Result<std::vector<Waiting>> due(base::Instant now, int64_t limit, std::span<const int64_t> skip);
  // When the next delivery that could go out (first of its message, not in `skip`) is due.
  base::Result<std::optional<base::Instant>> nextDue(std::span<const int64_t> skip);

  // Counts a failed attempt at waiting delivery `id` and sets its next one.
  base::Status attempted(int64_t id, int64_t status, std::string_view error, base::Instant nextAt);
  // Ends waiting delivery `id` at `at`; `attempt` counts an attempt with `status`
  // and `error` first. Done is on disk when this returns.
  base::Result<Finished> finish(int64_t id, Finish how, base::Instant at, bool attempt = false,
                                int64_t status = 0, std::string_view error = {});
  // Makes waiting delivery `id` and those before it in its message due at `at`;
  // false when no delivery with that id waits.
  base::Result<bool> sendNow(int64_t id, base::Instant at);

  // Up to `limit` waiting deliveries, oldest message first, without bodies.
  base::Result<std::vector<Waiting>> waiting(int64_t limit);
  // How many wait, since when, and how many expired or failed at or after `expiredSince`.
  base::Result<OutboxSummary> summary(base::Instant expiredSince);
  // Deletes messages queued before `before` of which nothing waits, at most a
  // batch of them; how many it deleted.
  base::Result<int64_t> prune(base::Instant before);
  // How many deliveries wait, kept in memory so that reading it costs no I/O;
  // nothing until the outbox was first opened.
  std::optional<int64_t> waitingCount() const;

 private:
  // A message waiting for the commit that takes it, with where its answer goes.
  struct Queuing {
    const QueuedMessage* message = nullptr;
    std::optional<QueuedMessage> owned{};  // enqueueThen's, which the caller does not keep
    Done done{};                           // enqueueThen's
    std::optional<base::Result<int64_t>> result{};
  };
  // The outbox's thread: commits what waits, in batches, until stopped.
  void commitQueued(std::stop_token stop);
  // Writes `batch` in one durable transaction; the message ids in its order.
  base::Result<std::vector<int64_t>> commitBatch(std::span<Queuing* const> batch);
  base::Result<Database*> connection();  // with mu_ held
  // With mu_ held: the outcome of `messageId` when nothing of it waits any more.
  base::Result<std::optional<Outcome>> settledOutcome(int64_t messageId);
  // With mu_ held: forgets a connection whose file failed, so the next call opens it anew.
  void dropOnFault(const base::Error& error);

  // The messages waiting for a commit.
  std::mutex queueMu_;
  std::condition_variable_any queued_;  // the thread waits on it
  std::condition_variable committed_;   // enqueue() waits on it
  std::vector<std::shared_ptr<Queuing>> queuing_;

  std::mutex mu_;                     // the connection's
  std::atomic<int64_t> waiting_{-1};  // -1 until known
  const std::string path_;
  const base::Clock clock_;
  std::optional<Database> db_;

  std::jthread committer_;  // last: it starts after and stops before the members it uses
};

}  // namespace kestrune::journal
