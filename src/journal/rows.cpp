/*
 * Stores journal records as SQLite rows, brings the text index up to date and deletes rows past
 * retention, through statements compiled once by prepare() and kept for the writer's life. A batch
 * goes through write() in one transaction, where the record's type picks the insert. Indexing and
 * pruning go in steps: a call handles a limited number of rows in its own transaction and returns
 * how many, so a caller repeats until it gets zero. Writing and indexing share one stored bound:
 * entries up to it are in the text index, those above it wait for indexText(). The kept statements
 * are shared between calls, so each use ends with a reset.
 */
#include "journal/rows.h"

#include <sqlite3.h>

#include <array>
#include <optional>
#include <string_view>

#include "journal/columns.h"
#include "journal/limits.h"

namespace kestrune::journal {
namespace {

// An unbound id (null) lets SQLite number the entry above every id the table ever had.
constexpr std::string_view kInsertEntry =
    "INSERT INTO entries (id, received_us, source, channel, title, message, address, priority, "
    "sender_address, body_size, outcome, reply_status, duration_us, outbox_message) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// AUTOINCREMENT keeps the highest id ever given in sqlite_sequence, also for ids we chose.
constexpr std::string_view kNextEntryId =
    "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'entries'), 0) + 1";
// A single stored number: entries with ids up to it are in entry_text, higher ones are not yet.
constexpr std::string_view kIndexedThrough = "SELECT through FROM entry_text_indexed";
// The index row takes the entry's id as its rowid, which is what ties a search hit to its entry.
constexpr std::string_view kIndexOne = "INSERT INTO entry_text (rowid, title, message) VALUES (?1, ?2, ?3)";
// The end of the next indexing step: the id of the ?2-th entry above ?1, and how many there are.
constexpr std::string_view kIndexStepEnd =
    "SELECT max(id), count(*) FROM (SELECT id FROM entries WHERE id > ?1 ORDER BY id LIMIT ?2)";
// The range excludes ?1 and includes ?2, so consecutive steps neither overlap nor leave a gap.
constexpr std::string_view kIndexRange =
    "INSERT INTO entry_text (rowid, title, message) SELECT id, title, message FROM entries "
    "WHERE id > ?1 AND id <= ?2";
// Runs in the same transaction as kIndexRange; apart from it, a crash between the two would leave
// the bound and the indexed rows disagreeing.
constexpr std::string_view kSetIndexedThrough = "UPDATE entry_text_indexed SET through = ?1";
constexpr std::string_view kInsertRaw =
    "INSERT INTO entry_raw (entry_id, raw, truncated) VALUES (?1, ?2, ?3)";
// Parameters 2 to 15 mean the same here and in kInsertAttempt, because bindDelivery() fills both;
// a column added to one needs the same number in the other.
constexpr std::string_view kInsertDelivery =
    "INSERT INTO deliveries (entry_id, mapping_id, mapping_name, kind, method, path, status, object_id, "
    "error, "
    "duration_us, dry_run, uncertain, request_body, response, suppressed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
// An attempt joins the entry that queued its message; one whose entry is gone
// (past retention, or never written) is not kept.
constexpr std::string_view kInsertAttempt =
    "INSERT INTO deliveries (entry_id, mapping_id, mapping_name, kind, method, path, status, object_id, "
    "error, duration_us, dry_run, uncertain, request_body, response, suppressed) "
    "SELECT id, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15 FROM entries "
    "WHERE outbox_message = ?1";
// When no entry carries this outbox message the update changes no row, which is not an error.
constexpr std::string_view kSettleEntry = "UPDATE entries SET outcome = ?2 WHERE outbox_message = ?1";
// The first refusal for a source and channel makes a row with count 1; a second one makes the
// count 2 and overwrites address and time, so there is one row per pair however often it is
// refused.
constexpr std::string_view kUpsertRefused =
    "INSERT INTO refused (source, channel, count, last_address, last_us) VALUES (?1, ?2, 1, ?3, ?4) "
    "ON CONFLICT (source, channel) DO UPDATE SET count = count + 1, last_address = excluded.last_address, "
    "last_us = excluded.last_us";
// One mark per mapping and key: sending again moves its time forward instead of adding a row,
// which also postpones its pruning by age.
constexpr std::string_view kUpsertKeySent =
    "INSERT INTO repeat_keys (mapping_id, key, sent_us) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (mapping_id, key) DO UPDATE SET sent_us = excluded.sent_us";
constexpr std::string_view kForgetKeySent = "DELETE FROM repeat_keys WHERE mapping_id = ?1 AND key = ?2";
// Recording an alarm that is already there replaces its row instead of failing the batch.
constexpr std::string_view kInsertKeyAlarm =
    "INSERT OR REPLACE INTO key_alarms (key, alarm_id, mapping_id, created_us) VALUES (?1, ?2, ?3, ?4)";
// Both key and alarm id must match, so closing one alarm leaves another one recorded under the
// same key.
constexpr std::string_view kCloseKeyAlarm = "DELETE FROM key_alarms WHERE key = ?1 AND alarm_id = ?2";
constexpr std::string_view kInsertAdminEvent =
    "INSERT INTO admin_events (at_us, kind, user_name, address, detail) VALUES (?1, ?2, ?3, ?4, ?5)";

// Each deletes at most ?2 rows past the bound ?1, oldest first: a time, or the
// number of newest rows that stay.
enum class Bound { Age, MaxEntries, MaxRefused, KeyAge, MaxKeys };
struct PruneSQL {
  std::string_view sql;
  Bound bound;
};
// Entries go with their deliveries and bodies, which are deleted first, all in one
// statement each, so that the foreign keys' cascade finds nothing left: deleting them
// one entry at a time, as it does, costs half as much again. Every statement of a
// step chooses the same entries.
struct EntryPruneSQL {
  // The id of the newest entry to delete (null when none is past the bound), where the
  // entries to delete are a range of ids; the deletes then take that id as ?1.
  std::optional<std::string_view> last;
  // Deleting the deliveries, the bodies and the entries themselves.
  std::array<std::string_view, 3> deletes;
  // Selects the number boundFor() gives for ?1: in `last` when there is one, otherwise in the
  // deletes themselves.
  Bound bound;
};
// For the count rule, with 1010 entries, 1000 to keep and steps of 50, the limit is min(50, 10) =
// 10, and the tenth lowest id is the end of the range. With 900 entries min gives -100 and max(0,
// ...) turns it into 0; SQLite reads a negative LIMIT as no limit, so without it all entries would
// be chosen. In both rules the entries must be deleted last, since the age rule's other deletes
// look them up.
constexpr EntryPruneSQL kEntryPrunes[] = {
    // By age the oldest entries by time go first; their ids need not be the lowest.
    {std::nullopt,
     {"DELETE FROM deliveries WHERE entry_id IN "
      "(SELECT id FROM entries WHERE received_us < ?1 ORDER BY received_us LIMIT ?2)",
      "DELETE FROM entry_raw WHERE entry_id IN "
      "(SELECT id FROM entries WHERE received_us < ?1 ORDER BY received_us LIMIT ?2)",
      "DELETE FROM entries WHERE id IN "
      "(SELECT id FROM entries WHERE received_us < ?1 ORDER BY received_us LIMIT ?2)"},
     Bound::Age},
    // By count the lowest ids go. Counting is cheaper than stepping over the newest ?1
    // with OFFSET, which reads them all.
    {"SELECT max(id) FROM "
     "(SELECT id FROM entries ORDER BY id LIMIT max(0, min(?2, (SELECT count(*) FROM entries) - ?1)))",
     {"DELETE FROM deliveries WHERE entry_id <= ?1", "DELETE FROM entry_raw WHERE entry_id <= ?1",
      "DELETE FROM entries WHERE id <= ?1"},
     Bound::MaxEntries},
};
// Tried in this order after the entries. The limit sits in a subselect because plain SQLite builds
// accept no LIMIT on DELETE itself. The steps with OFFSET skip the newest ?1 rows and delete the
// next ?2; once no more than ?1 rows exist, they choose nothing.
constexpr PruneSQL kPrunes[] = {
    {"DELETE FROM admin_events WHERE id IN "
     "(SELECT id FROM admin_events WHERE at_us < ?1 ORDER BY at_us LIMIT ?2)",
     Bound::Age},
    {"DELETE FROM admin_events WHERE id IN "
     "(SELECT id FROM admin_events ORDER BY id LIMIT max(0, min(?2, (SELECT count(*) FROM admin_events) - "
     "?1)))",
     Bound::MaxEntries},
    {"DELETE FROM refused WHERE (source, channel) IN "
     "(SELECT source, channel FROM refused WHERE last_us < ?1 ORDER BY last_us LIMIT ?2)",
     Bound::Age},
    {"DELETE FROM refused WHERE (source, channel) IN "
     "(SELECT source, channel FROM refused ORDER BY last_us DESC LIMIT ?2 OFFSET ?1)",
     Bound::MaxRefused},
    {"DELETE FROM repeat_keys WHERE (mapping_id, key) IN "
     "(SELECT mapping_id, key FROM repeat_keys WHERE sent_us < ?1 ORDER BY sent_us LIMIT ?2)",
     Bound::KeyAge},
    {"DELETE FROM repeat_keys WHERE (mapping_id, key) IN "
     "(SELECT mapping_id, key FROM repeat_keys ORDER BY sent_us DESC LIMIT ?2 OFFSET ?1)",
     Bound::MaxKeys},
    {"DELETE FROM key_alarms WHERE (key, alarm_id) IN "
     "(SELECT key, alarm_id FROM key_alarms WHERE created_us < ?1 ORDER BY created_us LIMIT ?2)",
     Bound::KeyAge},
    {"DELETE FROM key_alarms WHERE (key, alarm_id) IN "
     "(SELECT key, alarm_id FROM key_alarms ORDER BY created_us DESC LIMIT ?2 OFFSET ?1)",
     Bound::MaxKeys},
};

// Gives the number a prune statement takes as ?1, or nothing when the retention sets no such
// bound; callers then skip the statement, so those rows are kept.
std::optional<int64_t> boundFor(Bound bound, const Retention& retention) {
  switch (bound) {
    case Bound::Age:
      if (retention.keepSince) return toMicros(*retention.keepSince);
      return std::nullopt;
    // Applied to entries and to admin events separately: each table may hold this many rows.
    case Bound::MaxEntries:
      return retention.maxEntries;
    // A fixed limit that holds whatever the retention says.
    case Bound::MaxRefused:
      return limits::kMaxRefusedSenders;
    case Bound::KeyAge:
      if (retention.keysSince) return toMicros(*retention.keysSince);
      return std::nullopt;
    // Counted for repeat marks and for open alarms on their own, not for both together.
    case Bound::MaxKeys:
      return limits::kMaxRememberedKeys;
  }
  // Reached only by a value outside the enumerators, which then prunes nothing.
  return std::nullopt;
}

// SQLite has no boolean type, so flags are stored as the integers 0 and 1.
int64_t flag(bool b) {
  return b ? 1 : 0;
}

// Runs a statement prepared for the writer and readies it for its next use.
base::Status runOnce(Statement& statement) {
  // The outcome is kept before the reset, and the reset follows a failed run too; otherwise the
  // statement would stay bound to texts of a record that may be gone by its next use.
  base::Status status = statement.run();
  statement.reset();
  return status;
}

}  // namespace

// The first 17 members are filled by position from kStatements in prepare(). Swapping two of them
// in one place only still compiles, but then a member runs another one's SQL.
struct RowWriter::Statements {
  Statement entry;
  Statement raw;
  Statement delivery;
  Statement refused;
  Statement adminEvent;
  Statement nextEntryId;
  Statement indexedThrough;
  Statement indexOne;
  Statement indexStepEnd;
  Statement indexRange;
  Statement setIndexedThrough;
  Statement keySent;
  Statement forgetKey;
  Statement keyAlarm;
  Statement closeAlarm;
  Statement attempt;
  Statement settle;
  // One per row of kEntryPrunes.
  struct EntryPruneSteps {
    // Empty for a rule whose deletes choose their entries by themselves.
    std::optional<Statement> last;
    // In the table's order, with the entries' own delete at the end, where pruneEntries() counts
    // the rows.
    std::vector<Statement> deletes;
  };
  // Position i belongs to kEntryPrunes[i], which is where pruneEntries() finds the bound.
  std::vector<EntryPruneSteps> entryPruneSteps;
  std::vector<Statement> pruneSteps;  // one per row of kPrunes
};

// The database is borrowed: it must outlive the writer and stay at the same address, also when the
// writer itself is moved.
RowWriter::RowWriter(Database& db, std::unique_ptr<Statements> statements)
    : db_(&db), s_(std::move(statements)) {}
RowWriter::RowWriter(RowWriter&&) noexcept = default;
RowWriter& RowWriter::operator=(RowWriter&&) noexcept = default;
// The destructor and the moves are defined here, after Statements, because unique_ptr needs the
// complete type to delete it.
RowWriter::~RowWriter() = default;

// SQLite checks table and column names while compiling, so the schema must be in place before this
// call. The first statement that fails ends it, and those already made are released with their
// vectors.
base::Result<RowWriter> RowWriter::prepare(Database& db) {
  // In the order of Statements' members.
  constexpr std::string_view kStatements[] = {
      kInsertEntry,    kInsertRaw,      kInsertDelivery, kUpsertRefused, kInsertAdminEvent,  kNextEntryId,
      kIndexedThrough, kIndexOne,       kIndexStepEnd,   kIndexRange,    kSetIndexedThrough, kUpsertKeySent,
      kForgetKeySent,  kInsertKeyAlarm, kCloseKeyAlarm,  kInsertAttempt, kSettleEntry,
  };
  // These statements live as long as the writer and run again and again, unlike the one backlog()
  // makes per call.
  constexpr bool kPersistent = true;
  std::vector<Statement> made;
  for (std::string_view sql : kStatements) {
    auto statement = db.prepare(sql, kPersistent);
    if (!statement) return base::fail(std::move(statement.error()));
    made.push_back(std::move(*statement));
  }
  std::vector<Statements::EntryPruneSteps> entryPruneSteps;
  for (const EntryPruneSQL& p : kEntryPrunes) {
    Statements::EntryPruneSteps& steps = entryPruneSteps.emplace_back();
    if (p.last) {
      auto statement = db.prepare(*p.last, kPersistent);
      if (!statement) return base::fail(std::move(statement.error()));
      // Stays empty when the rule has no such query, which is how pruneEntries() tells the two
      // kinds of rule apart.
      steps.last = std::move(*statement);
    }
    for (std::string_view sql : p.deletes) {
      auto statement = db.prepare(sql, kPersistent);
      if (!statement) return base::fail(std::move(statement.error()));
      steps.deletes.push_back(std::move(*statement));
    }
  }
  std::vector<Statement> pruneSteps;
  for (const PruneSQL& p : kPrunes) {
    auto statement = db.prepare(p.sql, kPersistent);
    if (!statement) return base::fail(std::move(statement.error()));
    pruneSteps.push_back(std::move(*statement));
  }
  auto next = made.begin();
  // Hands out the next statement and moves on. There must be as many calls below as entries in
  // kStatements: one more would read past the end, one fewer would leave a statement unused.
  const auto take = [&] { return std::move(*next++); };
  // Braced initialisers run in order, so each member takes its own statement.
  return RowWriter(db,
                   std::unique_ptr<Statements>(new Statements{.entry = take(),
                                                              .raw = take(),
                                                              .delivery = take(),
                                                              .refused = take(),
                                                              .adminEvent = take(),
                                                              .nextEntryId = take(),
                                                              .indexedThrough = take(),
                                                              .indexOne = take(),
                                                              .indexStepEnd = take(),
                                                              .indexRange = take(),
                                                              .setIndexedThrough = take(),
                                                              .keySent = take(),
                                                              .forgetKey = take(),
                                                              .keyAlarm = take(),
                                                              .closeAlarm = take(),
                                                              .attempt = take(),
                                                              .settle = take(),
                                                              .entryPruneSteps = std::move(entryPruneSteps),
                                                              .pruneSteps = std::move(pruneSteps)}));
}

// Reads the bound of the text index; callers do so inside their transaction, so that it fits the
// rows they then write.
base::Result<int64_t> RowWriter::indexedThrough() {
  auto row = s_->indexedThrough.step();
  // The value is taken before the reset, which ends the row it is read from.
  const int64_t through = row && *row ? s_->indexedThrough.int64(0) : 0;
  s_->indexedThrough.reset();
  if (!row) return base::fail(std::move(row.error()));
  // A missing row is an error rather than zero: from zero, indexing would start over at the first
  // entry.
  if (!*row) return base::fail(sqliteError(SQLITE_CORRUPT, "the text index has no bound"));
  return through;
}

// Writes the records in order, all or none: the first failure returns without a commit. Order
// matters within a batch, as an attempt finds its entry only if that entry is written before it.
base::Status RowWriter::write(std::span<const Record> records) {
  auto transaction = Transaction::begin(*db_);
  if (!transaction) return base::fail(std::move(transaction.error()));
  auto through = indexedThrough();
  if (!through) return base::fail(std::move(through.error()));
  // Kept in a member because the entry insert compares against it; it is read anew for each batch,
  // since indexText() moves the stored bound in between.
  batchIndexedThrough_ = *through;
  for (const Record& record : records) {
    base::Status status = std::visit(
        [this](const auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, Entry>) {
            return insert(r, std::nullopt);
          } else if constexpr (std::is_same_v<R, NumberedEntry>) {
            // The reserved id is passed on; apart from it, both kinds of entry are stored alike.
            return insert(r.entry, r.id);
          } else {
            return insert(r);
          }
        },
        record);
    if (!status) return status;  // the guard rolls the whole batch back
  }
  return transaction->commit();
}

// Indexes up to `maxEntries` entries above the bound and returns their number. With the bound at
// 100, entries 101, 103 and 107 and a maximum of 2, the step ends at 103 and returns 2; the next
// call takes 107 and returns 1, the one after returns 0.
base::Result<int64_t> RowWriter::indexText(int64_t maxEntries) {
  auto transaction = Transaction::begin(*db_);
  if (!transaction) return base::fail(std::move(transaction.error()));
  auto through = indexedThrough();
  if (!through) return base::fail(std::move(through.error()));
  Statement& end = s_->indexStepEnd;
  end.bindInt64(1, *through).bindInt64(2, maxEntries);
  auto row = end.step();
  const int64_t upTo = row && *row ? end.int64(0) : 0;
  const int64_t count = row && *row ? end.int64(1) : 0;
  end.reset();
  if (!row) return base::fail(std::move(row.error()));
  // With no entry above the bound max(id) is null and reads as 0; storing that would throw the
  // bound back to the start.
  if (count > 0) {
    s_->indexRange.bindInt64(1, *through).bindInt64(2, upTo);
    if (auto status = runOnce(s_->indexRange); !status) return base::fail(std::move(status.error()));
    s_->setIndexedThrough.bindInt64(1, upTo);
    if (auto status = runOnce(s_->setIndexedThrough); !status) return base::fail(std::move(status.error()));
  }
  // With nothing to index the transaction ends without writing.
  if (auto status = transaction->commit(); !status) return base::fail(std::move(status.error()));
  return count;
}

// Counts all entries and those above the index bound in one statement, so that both numbers
// describe the same state of the database.
base::Result<RowWriter::Backlog> RowWriter::backlog() {
  auto statement = db_->prepare(
      "SELECT (SELECT count(*) FROM entries), "
      "(SELECT count(*) FROM entries WHERE id > (SELECT through FROM entry_text_indexed))");
  if (!statement) return base::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  if (!*row) return Backlog{};
  return Backlog{.entries = statement->int64(0), .unindexed = statement->int64(1)};
}

// Only looks, reserves nothing: until an entry is written, another call gives the same id. If 41
// is the highest id ever given the answer is 42, even after entry 41 was pruned; for a table never
// written to it is 1.
base::Result<int64_t> RowWriter::nextEntryId() {
  auto row = s_->nextEntryId.step();
  const int64_t next = row && *row ? s_->nextEntryId.int64(0) : 1;
  s_->nextEntryId.reset();
  if (!row) return base::fail(std::move(row.error()));
  return next;
}

// The entry's row goes in first, because its body and deliveries refer to its id. An `id` that is
// already taken fails the insert and with it the batch.
base::Status RowWriter::insert(const Entry& e, std::optional<int64_t> id) {
  // Each statement runs and is reset while the record is held: its texts are bound
  // without a copy, here and for its deliveries.
  Statement& entry = s_->entry;
  // Without an id the parameter stays null; this counts on the last reset having left no earlier
  // id bound.
  if (id) entry.bindInt64(1, *id);
  entry.bindInt64(2, toMicros(e.receivedAt))
      .bindTextUntilReset(3, e.source)
      .bindTextUntilReset(4, e.channel)
      .bindTextUntilReset(5, e.title)
      .bindTextUntilReset(6, e.message)
      .bindTextUntilReset(7, e.address)
      .bindInt64(8, e.priority)
      .bindTextUntilReset(9, e.senderAddress)
      .bindInt64(10, e.bodySize)
      .bindTextUntilReset(11, name(e.outcome))
      .bindInt64(12, e.replyStatus)
      .bindInt64(13, e.duration.count());
  // Later attempts find the entry by this number. For an entry without one it stays null, which no
  // comparison with = matches, so no attempt can join it.
  if (e.outboxMessage) entry.bindInt64(14, *e.outboxMessage);
  if (auto status = runOnce(entry); !status) return status;
  // Must be read before the next insert: the rows for index, body and deliveries each change the
  // connection's last rowid.
  const int64_t rowid = db_->lastInsertRowid();
  // An id reserved long ago can come after the index has passed it; it goes in at once,
  // so that the index holds every entry up to its bound.
  if (rowid <= batchIndexedThrough_) {
    // With the bound at 55, an entry written late under id 40 is indexed here, since indexText()
    // only looks above 55; entry 56 is left to indexText().
    s_->indexOne.bindInt64(1, rowid).bindTextUntilReset(2, e.title).bindTextUntilReset(3, e.message);
    if (auto status = runOnce(s_->indexOne); !status) return status;
  }
  // An empty body gets no row in entry_raw at all.
  if (!e.raw.text.empty()) {
    s_->raw.bindInt64(1, rowid).bindTextUntilReset(2, e.raw.text).bindInt64(3, flag(e.raw.truncated));
    if (auto status = runOnce(s_->raw); !status) return status;
  }
  Statement& delivery = s_->delivery;
  for (const Delivery& d : e.deliveries) {
    // The id is bound again for each delivery, because the reset after the one before ended its
    // bindings.
    delivery.bindInt64(1, rowid);
    bindDelivery(delivery, d);
    if (auto status = runOnce(delivery); !status) return status;
  }
  return {};
}

// Fills parameters 2 to 15 and leaves 1 to the caller: an entry id for kInsertDelivery, an outbox
// message for kInsertAttempt. The texts are not copied, so `d` must stay unchanged until the
// statement is reset.
void RowWriter::bindDelivery(Statement& statement, const Delivery& d) {
  statement.bindTextUntilReset(2, d.mappingId)
      .bindTextUntilReset(3, d.mappingName)
      .bindTextUntilReset(4, name(d.kind))
      .bindTextUntilReset(5, d.method)
      .bindTextUntilReset(6, d.path)
      .bindInt64(7, d.status)
      .bindTextUntilReset(9, d.error)
      .bindInt64(10, d.duration.count())
      .bindInt64(11, flag(d.dryRun))
      .bindInt64(12, flag(d.uncertain))
      .bindTextUntilReset(13, d.requestBody)
      .bindTextUntilReset(14, d.response)
      .bindTextUntilReset(15, d.suppressed);
  if (d.objectId) statement.bindInt64(8, *d.objectId);  // unbound parameters are null
}

// Adds the delivery, if there is one, and then sets the final outcome, if it is known. When no
// entry has this outbox message both statements match nothing and the call still succeeds.
base::Status RowWriter::insert(const Attempt& a) {
  if (a.delivery) {
    s_->attempt.bindInt64(1, a.outboxMessage);
    bindDelivery(s_->attempt, *a.delivery);
    if (auto status = runOnce(s_->attempt); !status) return status;
  }
  // Something of the message still waits, so the entry keeps the outcome it has.
  if (!a.settled) return {};
  s_->settle.bindInt64(1, a.outboxMessage).bindText(2, name(*a.settled));
  return runOnce(s_->settle);
}

// No count is passed in: each call stands for one refusal and the statement adds it up.
base::Status RowWriter::insert(const Refused& r) {
  s_->refused.bindText(1, r.source)
      .bindText(2, r.channel)
      .bindText(3, r.senderAddress)
      .bindInt64(4, toMicros(r.at));
  return runOnce(s_->refused);
}

base::Status RowWriter::insert(const AdminEvent& a) {
  s_->adminEvent.bindInt64(1, toMicros(a.at))
      .bindText(2, name(a.kind))
      .bindText(3, a.user)
      .bindText(4, a.address)
      .bindText(5, a.detail);
  return runOnce(s_->adminEvent);
}

base::Status RowWriter::insert(const KeySent& k) {
  // Taking back a mark that is not there deletes nothing and is no error.
  Statement& statement = k.forget ? s_->forgetKey : s_->keySent;
  statement.bindText(1, k.mappingId).bindText(2, k.key);
  // The forget statement has only two parameters; binding a third would be out of range.
  if (!k.forget) statement.bindInt64(3, toMicros(k.at));
  return runOnce(statement);
}

base::Status RowWriter::insert(const KeyAlarm& a) {
  // Closing uses just the key and the alarm id; the record's mapping and time play no part.
  if (a.closed) {
    s_->closeAlarm.bindText(1, a.key).bindInt64(2, a.alarmId);
    return runOnce(s_->closeAlarm);
  }
  s_->keyAlarm.bindText(1, a.key)
      .bindInt64(2, a.alarmId)
      .bindText(3, a.mappingId)
      .bindInt64(4, toMicros(a.at));
  return runOnce(s_->keyAlarm);
}

// Runs inside prune()'s transaction and leaves the commit to it. Returns the entries deleted by
// the first rule that finds any, so at most `maxRows`; their deliveries and bodies come on top and
// are not counted.
base::Result<int64_t> RowWriter::pruneEntries(const Retention& retention, int64_t maxRows) {
  for (size_t i = 0; i < s_->entryPruneSteps.size(); ++i) {
    const std::optional<int64_t> bound = boundFor(kEntryPrunes[i].bound, retention);
    if (!bound) continue;
    Statements::EntryPruneSteps& steps = s_->entryPruneSteps[i];
    std::optional<int64_t> last;
    if (steps.last) {
      Statement& find = *steps.last;
      find.bindInt64(1, *bound).bindInt64(2, maxRows);
      auto row = find.step();
      // Null means that no entry is past the bound. It is told apart here because it would
      // otherwise read as id 0.
      if (row && *row && !find.isNull(0)) last = find.int64(0);
      find.reset();
      if (!row) return base::fail(std::move(row.error()));
      if (!last) continue;
    }
    for (Statement& step : steps.deletes) {
      if (last) {
        // The ids were picked from the lowest up, so the entries at or below this one are exactly
        // those the query chose, and the deletes need no limit of their own.
        step.bindInt64(1, *last);
      } else {
        step.bindInt64(1, *bound).bindInt64(2, maxRows);
      }
      if (auto status = runOnce(step); !status) return base::fail(std::move(status.error()));
    }
    // The entries go last, so that this counts them.
    if (const int64_t deleted = db_->changes(); deleted > 0) return deleted;
  }
  return 0;
}

// One pruning step: a single rule deletes up to `maxRows` rows and the call returns their number,
// which keeps each transaction short. Zero means that no rule found anything, provided `maxRows`
// is above zero.
base::Result<int64_t> RowWriter::prune(const Retention& retention, int64_t maxRows) {
  auto transaction = Transaction::begin(*db_);
  if (!transaction) return base::fail(std::move(transaction.error()));
  auto entries = pruneEntries(retention, maxRows);
  if (!entries) return base::fail(std::move(entries.error()));
  // Entries come first, and the other tables are left for a later call once entries were deleted,
  // so the limit holds for the call as a whole.
  if (*entries > 0) {
    if (auto status = transaction->commit(); !status) return base::fail(std::move(status.error()));
    // Counted after the commit, so that deletes rolled back by a failure never show up; rows of
    // the other tables are not included.
    entriesPruned_ += *entries;
    return *entries;
  }
  for (size_t i = 0; i < s_->pruneSteps.size(); ++i) {
    const std::optional<int64_t> bound = boundFor(kPrunes[i].bound, retention);
    if (!bound) continue;
    Statement& step = s_->pruneSteps[i];
    step.bindInt64(1, *bound).bindInt64(2, maxRows);
    if (auto status = runOnce(step); !status) return base::fail(std::move(status.error()));
    // Read right after the step, as it reports the latest delete only; a statement that matched
    // nothing gives 0 and the next rule gets its turn.
    if (const int64_t deleted = db_->changes(); deleted > 0) {
      if (auto status = transaction->commit(); !status) return base::fail(std::move(status.error()));
      return deleted;
    }
  }
  // Nothing was deleted: the empty transaction ends without writing.
  if (auto status = transaction->commit(); !status) return base::fail(std::move(status.error()));
  return 0;
}

}  // namespace kestrune::journal
