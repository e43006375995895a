/*
 * Keeps messages with deliveries still to be sent in two tables, one row per message and one per
 * delivery, and takes each delivery from pending to one of four final states. enqueue and
 * enqueueThen only put a message in line; the committer thread writes all that stands there in one
 * transaction and hands back the ids. Work is then read with due, put off with attempted and
 * closed with finish. queueMu_ guards the line and mu_ the one connection, and no thread here
 * holds both at once.
 */
#include "journal/outbox.h"

#include <algorithm>

#include "journal/columns.h"
#include "journal/limits.h"
#include "journal/schema.h"

namespace kestrune::journal {
namespace {

constexpr std::string_view kInsertMessage =
    "INSERT INTO outbox_messages (queued_us, source, channel, title) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertDelivery =
    "INSERT INTO outbox (message_id, position, mapping_id, mapping_name, kind, path, body, state, attempts, "
    "next_us, last_status, last_error, rule_key, alarm_id, marked_us, previous_mark_us) VALUES (?1, ?2, ?3, "
    "?4, "
    "?5, ?6, ?7, 'pending', ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

// A delivery may go out once none before it in its message waits.
constexpr std::string_view kFirstOfItsMessage =
    "NOT EXISTS (SELECT 1 FROM outbox p WHERE p.message_id = o.message_id AND p.state = 'pending' "
    "AND p.position < o.position)";
// readWaiting reads these by position, 0 to 17, and due adds the body as column 18; a column put
// in or moved here must be renumbered there.
constexpr std::string_view kWaitingColumns =
    "o.id, o.message_id, m.queued_us, m.source, m.channel, m.title, o.mapping_id, o.mapping_name, o.kind, "
    "o.path, o.attempts, o.last_status, o.last_error, o.next_us, o.rule_key, o.alarm_id, o.marked_us, "
    "o.previous_mark_us";
constexpr std::string_view kFromWaiting =
    " FROM outbox o JOIN outbox_messages m ON m.id = o.message_id WHERE o.state = 'pending'";

// Indexed by the value of Finish, so the order must follow that enum. The words are stored in the
// state column, and the queries below compare against them.
constexpr std::string_view kFinishNames[] = {"done", "expired", "failed", "discarded"};

// A row of kWaitingColumns, with the body after them when there is one.
base::Result<Waiting> readWaiting(const Statement& s, bool body) {
  // Checked before anything else is read: one row with a kind this code does not know fails the
  // whole page that readPage is collecting.
  const auto kind = fromName<DeliveryKind>(s.text(8));
  if (!kind) return base::fail("outbox delivery " + std::to_string(s.int64(0)) + " has an unknown kind");
  Waiting w;
  w.id = s.int64(0);
  w.messageId = s.int64(1);
  w.queuedAt = fromMicros(s.int64(2));
  w.source = s.text(3);
  w.channel = s.text(4);
  w.title = s.text(5);
  w.mappingId = s.text(6);
  w.mappingName = s.text(7);
  w.kind = *kind;
  w.path = s.text(9);
  w.attempts = s.int64(10);
  w.lastStatus = s.int64(11);
  w.lastError = s.text(12);
  w.nextAttemptAt = fromMicros(s.int64(13));
  w.rule.key = s.text(14);
  // Null and 0 are kept apart: without an alarm id or an earlier mark the field stays empty
  // instead of holding 0 or the year 1970.
  if (!s.isNull(15)) w.rule.alarmId = s.int64(15);
  w.rule.markedAt = fromMicros(s.int64(16));
  if (!s.isNull(17)) w.rule.previousMark = fromMicros(s.int64(17));
  if (body) w.body = s.text(18);
  return w;
}

// Runs `statement` and collects its rows; `extra` rows are read for each one kept in
// `skip`, so that skipping still leaves `limit` rows when there are that many.
base::Result<std::vector<Waiting>> readPage(Statement& statement, bool body, int64_t limit,
                                            std::span<const int64_t> skip) {
  std::vector<Waiting> out;
  for (;;) {
    auto row = statement.step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row || std::ssize(out) >= limit) return out;
    if (std::ranges::find(skip, statement.int64(0)) != skip.end()) continue;
    auto waiting = readWaiting(statement, body);
    if (!waiting) return base::fail(std::move(waiting.error()));
    out.push_back(std::move(*waiting));
  }
}

// Copies one byte more than the limit, so that cut can still see that the text was too long. Of a
// 5,000-byte error text 1,025 bytes are copied and then cut to at most 1,024.
std::string clipped(std::string_view text) {
  std::string out(text.substr(0, limits::kMaxFieldBytes + 1));
  cut(out, limits::kMaxFieldBytes);
  return out;
}

void bindOptional(Statement& statement, int index, std::optional<int64_t> value) {
  if (value) {
    statement.bindInt64(index, *value);
  } else {
    statement.bindNull(index);
  }
}

}  // namespace

// Opens the file at the first call that needs it and again after dropOnFault closed it. Call it
// with mu_ held; the pointer is good only until db_ is next reset.
base::Result<Database*> Outbox::connection() {
  if (db_) return &*db_;
  auto opened = openJournal(path_, clock_);
  if (!opened) return base::fail(wrap("outbox: ", std::move(opened.error())));
  db_ = std::move(opened->db);
  auto waiting = db_->queryInt64("SELECT count(*) FROM outbox WHERE state = 'pending'");
  if (!waiting) {
    // Without the count waiting_ would stay wrong while the connection lives, so the connection is
    // given up and the next call starts afresh.
    db_.reset();
    return base::fail(wrap("outbox: ", std::move(waiting.error())));
  }
  waiting_.store(*waiting);
  return &*db_;
}

// Reads the atomic without mu_, so it does not wait for a commit in progress. A negative value
// stands for a count not taken yet.
std::optional<int64_t> Outbox::waitingCount() const {
  const int64_t n = waiting_.load();
  if (n < 0) return std::nullopt;
  return n;
}

void Outbox::dropOnFault(const base::Error& error) {
  // A storage fault may be gone by the next call (space freed, file system
  // writable again); a fresh connection finds out.
  if (faultOf(error) != Fault::Other) db_.reset();
}

// Starts the thread in the body, once the path and clock it uses are set. The file is not opened
// here, so a bad path shows only in the result of a later call.
Outbox::Outbox(std::string path, base::Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
  committer_ = std::jthread([this](std::stop_token stop) { commitQueued(stop); });
}

// The jthread asks the thread to stop and joins it; it writes what waits first.
Outbox::~Outbox() = default;

// Blocks until the committer thread has stored a result. That is why the entry may point at the
// caller's own message instead of a copy.
base::Result<int64_t> Outbox::enqueue(const QueuedMessage& message) {
  auto mine = std::make_shared<Queuing>();
  mine->message = &message;
  std::unique_lock lock(queueMu_);
  queuing_.push_back(mine);
  queued_.notify_all();
  committed_.wait(lock, [&] { return mine->result.has_value(); });
  return std::move(*mine->result);
}

// Returns before anything is written, so the entry owns the message. `done` later runs on the
// committer thread with no lock held: it may call enqueueThen, but enqueue would wait there for
// the very thread it runs on.
void Outbox::enqueueThen(QueuedMessage message, Done done) {
  auto theirs = std::make_shared<Queuing>();
  theirs->owned = std::move(message);
  // Points into the entry itself, which stays in place on the heap while the shared_ptr to it
  // moves through the queue.
  theirs->message = &*theirs->owned;
  theirs->done = std::move(done);
  std::lock_guard lock(queueMu_);
  queuing_.push_back(std::move(theirs));
  queued_.notify_all();
}

void Outbox::commitQueued(std::stop_token stop) {
  std::unique_lock lock(queueMu_);
  for (;;) {
    queued_.wait(lock, stop, [&] { return !queuing_.empty(); });
    // What waits is written before the thread ends: its callers are owed an answer.
    if (queuing_.empty()) return;
    // Those that come while a commit is on its way to the disk share the next one:
    // one fsync for all of them rather than one each.
    std::vector<std::shared_ptr<Queuing>> batch = std::exchange(queuing_, {});
    // Released during the commit, so that callers can join the line while the disk is busy.
    lock.unlock();
    std::vector<Queuing*> messages;
    for (const auto& q : batch) messages.push_back(q.get());
    auto ids = commitBatch(messages);
    lock.lock();
    // Under the lock, where the waiting callers look for them.
    for (size_t i = 0; i < batch.size(); ++i) {
      // The batch shares one transaction and so one fate: each message gets its own id, or all get
      // a copy of the same error.
      batch[i]->result = ids ? base::Result<int64_t>((*ids)[i]) : base::fail(ids.error());
    }
    // All waiting callers share this condition and each looks for its own result, so waking just
    // one could wake the wrong one.
    committed_.notify_all();
    lock.unlock();
    for (const auto& q : batch) {
      // Only entries with a `done` give up their result here; those of enqueue are left for the
      // caller that is waiting for them.
      if (q->done) q->done(std::move(*q->result));
    }
    lock.lock();
  }
}

// Writes all messages or none and returns their ids in the order of `batch`, which commitQueued
// relies on to match them by index.
base::Result<std::vector<int64_t>> Outbox::commitBatch(std::span<Queuing* const> batch) {
  std::lock_guard lock(mu_);
  // A function of its own, so that its statements and transaction are gone before dropOnFault may
  // close the connection they belong to.
  const auto run = [&]() -> base::Result<std::vector<int64_t>> {
    auto db = connection();
    if (!db) return base::fail(std::move(db.error()));
    auto transaction = Transaction::begin(**db, Transaction::Durability::Full);
    if (!transaction) return base::fail(std::move(transaction.error()));
    auto insertMessage = (*db)->prepare(kInsertMessage);
    auto insertDelivery = (*db)->prepare(kInsertDelivery);
    if (!insertMessage) return base::fail(std::move(insertMessage.error()));
    if (!insertDelivery) return base::fail(std::move(insertDelivery.error()));
    std::vector<int64_t> ids;
    int64_t deliveries = 0;
    for (const Queuing* q : batch) {
      const QueuedMessage& message = *q->message;
      std::string title = message.title;
      cut(title, limits::kMaxTextBytes);
      insertMessage->bindInt64(1, toMicros(message.queuedAt))
          .bindText(2, clipped(message.source))
          .bindText(3, clipped(message.channel))
          .bindText(4, title);
      if (auto status = insertMessage->run(); !status) return base::fail(std::move(status.error()));
      insertMessage->reset();
      // Read before the deliveries go in, since each of those inserts changes the last row id.
      const int64_t messageId = (*db)->lastInsertRowid();
      for (size_t i = 0; i < message.deliveries.size(); ++i) {
        const QueuedDelivery& d = message.deliveries[i];
        // Positions count from 0 in the order given, which is the order of sending. A delivery
        // already tried before it was queued starts with one attempt, so the count covers that try
        // too.
        insertDelivery->bindInt64(1, messageId)
            .bindInt64(2, static_cast<int64_t>(i))
            .bindText(3, d.mappingId)
            .bindText(4, d.mappingName)
            .bindText(5, name(d.kind))
            .bindText(6, d.path)
            .bindText(7, d.body)
            .bindInt64(8, d.attempted ? 1 : 0)
            .bindInt64(9, toMicros(message.nextAttemptAt))
            .bindInt64(10, d.lastStatus)
            .bindText(11, clipped(d.lastError))
            .bindText(12, d.rule.key)
            .bindInt64(14, toMicros(d.rule.markedAt));
        bindOptional(*insertDelivery, 13, d.rule.alarmId);
        bindOptional(*insertDelivery, 15,
                     d.rule.previousMark ? std::optional(toMicros(*d.rule.previousMark)) : std::nullopt);
        if (auto status = insertDelivery->run(); !status) return base::fail(std::move(status.error()));
        insertDelivery->reset();
      }
      ids.push_back(messageId);
      deliveries += std::ssize(message.deliveries);
    }
    if (auto status = transaction->commit(); !status) return base::fail(std::move(status.error()));
    // Added only after the commit, so a failed batch leaves the count alone. Two messages with two
    // and one deliveries add 3.
    waiting_.fetch_add(deliveries);
    return ids;
  };
  auto ids = run();
  if (!ids) {
    dropOnFault(ids.error());
    return base::fail(wrap("outbox: ", std::move(ids.error())));
  }
  return ids;
}

// Returns at most one delivery per message, the first still pending, with its body. A skipped
// delivery is still pending in the table, so it goes on holding back the later ones of its
// message.
base::Result<std::vector<Waiting>> Outbox::due(base::Instant now, int64_t limit,
                                               std::span<const int64_t> skip) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare("SELECT " + std::string(kWaitingColumns) + ", o.body" +
                                  std::string(kFromWaiting) + " AND o.next_us <= ?1 AND " +
                                  std::string(kFirstOfItsMessage) + " ORDER BY o.next_us, o.id LIMIT ?2");
  if (!statement) return base::fail(std::move(statement.error()));
  // With a limit of 10 and three ids to skip, 13 rows are asked for; even if all three are among
  // them, ten are left.
  statement->bindInt64(1, toMicros(now)).bindInt64(2, limit + std::ssize(skip));
  return readPage(*statement, true, limit, skip);
}

// Gives the earliest time at which due could have something, which may already be past, or nothing
// when no other delivery waits. If 7 is due at 12:00 and 9 at 12:05, skipping 7 gives 12:05. One
// row more than there are ids to skip is enough to find it.
base::Result<std::optional<base::Instant>> Outbox::nextDue(std::span<const int64_t> skip) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare("SELECT o.id, o.next_us FROM outbox o WHERE o.state = 'pending' AND " +
                                  std::string(kFirstOfItsMessage) + " ORDER BY o.next_us, o.id LIMIT ?1");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, 1 + std::ssize(skip));
  for (;;) {
    auto row = statement->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return std::optional<base::Instant>();
    if (std::ranges::find(skip, statement->int64(0)) == skip.end()) return fromMicros(statement->int64(1));
  }
}

// Counts one more try and sets the time of the next; the delivery stays pending and keeps its
// place in the message. For an id that is no longer pending nothing changes, and the call still
// succeeds.
base::Status Outbox::attempted(int64_t id, int64_t status, std::string_view error, base::Instant nextAt) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare(
      "UPDATE outbox SET attempts = attempts + 1, last_status = ?2, last_error = ?3, next_us = ?4 "
      "WHERE id = ?1 AND state = 'pending'");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, id).bindInt64(2, status).bindText(3, clipped(error)).bindInt64(4, toMicros(nextAt));
  base::Status ran = statement->run();
  if (!ran) dropOnFault(ran.error());
  return ran;
}

// Ends a pending delivery and, when it was the last one of its message, reports the outcome of the
// whole message. An id that is unknown or already finished gives a default Finished, so a delivery
// is never closed or counted twice.
base::Result<Finished> Outbox::finish(int64_t id, Finish how, base::Instant at, bool attempt, int64_t status,
                                      std::string_view error) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  const auto run = [&]() -> base::Result<Finished> {
    // What Divera accepted must not be sent again after a power loss either.
    const auto durability =
        how == Finish::Done ? Transaction::Durability::Full : Transaction::Durability::Normal;
    auto transaction = Transaction::begin(**db, durability);
    if (!transaction) return base::fail(std::move(transaction.error()));
    // ?4 is 1 or 0 and does two jobs: it is added to the attempts and decides whether status and
    // error are replaced. With 0, as for an end without a try, the last real answer stays on
    // record.
    auto update = (*db)->prepare(
        "UPDATE outbox SET state = ?2, finished_us = ?3, attempts = attempts + ?4, "
        "last_status = CASE WHEN ?4 THEN ?5 ELSE last_status END, "
        "last_error = CASE WHEN ?4 THEN ?6 ELSE last_error END "
        "WHERE id = ?1 AND state = 'pending' RETURNING message_id");
    if (!update) return base::fail(std::move(update.error()));
    update->bindInt64(1, id)
        .bindText(2, kFinishNames[static_cast<size_t>(how)])
        .bindInt64(3, toMicros(at))
        .bindInt64(4, attempt ? 1 : 0)
        .bindInt64(5, status)
        .bindText(6, clipped(error));
    auto row = update->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return Finished{};
    const int64_t messageId = update->int64(0);
    // Ends the UPDATE, which is still open after returning its row; SQLite refuses a commit while
    // a writing statement is in progress.
    update->reset();
    // Asked inside the transaction, so that it sees the state just written and its answer is
    // committed together with it.
    auto settled = settledOutcome(messageId);
    if (!settled) return base::fail(std::move(settled.error()));
    if (auto committed = transaction->commit(); !committed) return base::fail(std::move(committed.error()));
    waiting_.fetch_sub(1);
    return Finished{.found = true, .messageId = messageId, .settled = *settled};
  };
  auto finished = run();
  if (!finished) dropOnFault(finished.error());
  return finished;
}

// Uses db_ directly, so the caller must hold mu_ and have called connection. Nothing is returned
// while a delivery is pending. Of three finished ones, three done make Delivered, one or two
// Partial and none Failed.
base::Result<std::optional<Outcome>> Outbox::settledOutcome(int64_t messageId) {
  auto statement = db_->prepare(
      "SELECT sum(state = 'pending'), sum(state = 'done'), count(*) FROM outbox WHERE message_id = ?1");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, messageId);
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row || statement->int64(0) > 0) return std::optional<Outcome>();
  const int64_t done = statement->int64(1);
  if (done == statement->int64(2)) return Outcome::Delivered;
  return done > 0 ? Outcome::Partial : Outcome::Failed;
}

// Brings the delivery forward together with the pending ones before it, since due would hold it
// back behind them. With positions 0, 1 and 2 due at 500, 50 and 700, asking for the last at 100
// gives 100, 50 and 100: min never puts one off. False means that the id is not pending.
base::Result<bool> Outbox::sendNow(int64_t id, base::Instant at) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare(
      "UPDATE outbox SET next_us = min(next_us, ?2) WHERE state = 'pending' AND (message_id, position) IN "
      "(SELECT o.message_id, p.position FROM outbox o JOIN outbox p ON p.message_id = o.message_id "
      "AND p.position <= o.position WHERE o.id = ?1 AND o.state = 'pending')");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, id).bindInt64(2, toMicros(at));
  if (auto status = statement->run(); !status) return base::fail(std::move(status.error()));
  return (*db)->changes() > 0;
}

// Lists pending deliveries message by message, including those held behind an earlier one and
// those not yet due. The body is not read, so Waiting::body stays empty here.
base::Result<std::vector<Waiting>> Outbox::waiting(int64_t limit) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare("SELECT " + std::string(kWaitingColumns) + std::string(kFromWaiting) +
                                  " ORDER BY o.message_id, o.position LIMIT ?1");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, limit);
  return readPage(*statement, false, limit, {});
}

// Each part is a subquery, so there is always exactly one row, even with empty tables. Discarded
// deliveries are not counted among the recent failures.
base::Result<OutboxSummary> Outbox::summary(base::Instant expiredSince) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare(
      "SELECT (SELECT count(*) FROM outbox WHERE state = 'pending'), "
      "(SELECT min(m.queued_us) FROM outbox o JOIN outbox_messages m ON m.id = o.message_id "
      "WHERE o.state = 'pending'), "
      "(SELECT count(*) FROM outbox WHERE finished_us >= ?1 AND state IN ('expired', 'failed'))");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, toMicros(expiredSince));
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  OutboxSummary out{.waiting = statement->int64(0), .expiredRecently = statement->int64(2)};
  // Sets the running count to what the table says, which corrects any drift.
  waiting_.store(out.waiting);
  // The minimum over no rows is null, so with nothing waiting the time stays empty.
  if (!statement->isNull(1)) out.oldestQueuedAt = fromMicros(statement->int64(1));
  return out;
}

// Goes by when a message was queued, not when it finished, and keeps one with a pending delivery
// whatever its age. One call deletes at most 500, oldest first, so a result of 500 may mean that
// more are left.
base::Result<int64_t> Outbox::prune(base::Instant before) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare(
      "DELETE FROM outbox_messages WHERE id IN (SELECT m.id FROM outbox_messages m WHERE m.queued_us < ?1 "
      "AND NOT EXISTS (SELECT 1 FROM outbox o WHERE o.message_id = m.id AND o.state = 'pending') "
      "ORDER BY m.queued_us LIMIT ?2)");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, toMicros(before)).bindInt64(2, limits::kPruneOutboxMessages);
  if (auto status = statement->run(); !status) return base::fail(std::move(status.error()));
  return (*db)->changes();
}

}  // namespace kestrune::journal
