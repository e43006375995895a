#include "journal/rows.h"

#include <string_view>

#include "journal/columns.h"
#include "journal/limits.h"

namespace kestrune::journal {
namespace {

constexpr std::string_view kInsertEntry =
    "INSERT INTO entries (received_us, source, channel, title, message, address, priority, sender_address, "
    "body_size, outcome, reply_status, duration_us, outbox_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13)";
// Entry ids only grow (AUTOINCREMENT): those a batch writes lie above the last one before it.
constexpr std::string_view kLastEntryId =
    "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'entries'), 0)";
constexpr std::string_view kIndexText =
    "INSERT INTO entry_text (rowid, title, message) SELECT id, title, message FROM entries WHERE id > ?1";
constexpr std::string_view kInsertRaw =
    "INSERT INTO entry_raw (entry_id, raw, truncated) VALUES (?1, ?2, ?3)";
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
constexpr std::string_view kSettleEntry = "UPDATE entries SET outcome = ?2 WHERE outbox_message = ?1";
constexpr std::string_view kUpsertRefused =
    "INSERT INTO refused (source, channel, count, last_address, last_us) VALUES (?1, ?2, 1, ?3, ?4) "
    "ON CONFLICT (source, channel) DO UPDATE SET count = count + 1, last_address = excluded.last_address, "
    "last_us = excluded.last_us";
constexpr std::string_view kUpsertKeySent =
    "INSERT INTO repeat_keys (mapping_id, key, sent_us) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (mapping_id, key) DO UPDATE SET sent_us = excluded.sent_us";
constexpr std::string_view kForgetKeySent = "DELETE FROM repeat_keys WHERE mapping_id = ?1 AND key = ?2";
constexpr std::string_view kInsertKeyAlarm =
    "INSERT OR REPLACE INTO key_alarms (key, alarm_id, mapping_id, created_us) VALUES (?1, ?2, ?3, ?4)";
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
constexpr PruneSQL kPrunes[] = {
    {"DELETE FROM entries WHERE id IN "
     "(SELECT id FROM entries WHERE received_us < ?1 ORDER BY received_us LIMIT ?2)",
     Bound::Age},
    {"DELETE FROM entries WHERE id IN (SELECT id FROM entries ORDER BY id DESC LIMIT ?2 OFFSET ?1)",
     Bound::MaxEntries},
    {"DELETE FROM admin_events WHERE id IN "
     "(SELECT id FROM admin_events WHERE at_us < ?1 ORDER BY at_us LIMIT ?2)",
     Bound::Age},
    {"DELETE FROM admin_events WHERE id IN (SELECT id FROM admin_events ORDER BY id DESC LIMIT ?2 OFFSET ?1)",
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

std::optional<int64_t> boundFor(Bound bound, const Retention& retention) {
  switch (bound) {
    case Bound::Age:
      if (retention.keepSince) return toMicros(*retention.keepSince);
      return std::nullopt;
    case Bound::MaxEntries:
      return retention.maxEntries;
    case Bound::MaxRefused:
      return limits::kMaxRefusedSenders;
    case Bound::KeyAge:
      if (retention.keysSince) return toMicros(*retention.keysSince);
      return std::nullopt;
    case Bound::MaxKeys:
      return limits::kMaxRememberedKeys;
  }
  return std::nullopt;
}

int64_t flag(bool b) {
  return b ? 1 : 0;
}

// Runs a statement prepared for the writer and readies it for its next use.
base::Status runOnce(Statement& statement) {
  base::Status status = statement.run();
  statement.reset();
  return status;
}

}  // namespace

base::Result<RowWriter> RowWriter::prepare(Database& db) {
  constexpr bool kPersistent = true;
  auto entry = db.prepare(kInsertEntry, kPersistent);
  auto raw = db.prepare(kInsertRaw, kPersistent);
  auto delivery = db.prepare(kInsertDelivery, kPersistent);
  auto attempt = db.prepare(kInsertAttempt, kPersistent);
  auto settle = db.prepare(kSettleEntry, kPersistent);
  auto refused = db.prepare(kUpsertRefused, kPersistent);
  auto adminEvent = db.prepare(kInsertAdminEvent, kPersistent);
  auto lastEntryId = db.prepare(kLastEntryId, kPersistent);
  auto indexText = db.prepare(kIndexText, kPersistent);
  auto keySent = db.prepare(kUpsertKeySent, kPersistent);
  auto forgetKey = db.prepare(kForgetKeySent, kPersistent);
  auto keyAlarm = db.prepare(kInsertKeyAlarm, kPersistent);
  auto closeAlarm = db.prepare(kCloseKeyAlarm, kPersistent);
  for (auto* s : {&entry, &raw, &delivery, &attempt, &settle, &refused, &adminEvent, &lastEntryId, &indexText,
                  &keySent, &forgetKey, &keyAlarm, &closeAlarm}) {
    if (!*s) return base::fail(std::move(s->error()));
  }
  Statements statements{
      .entry = std::move(*entry),
      .raw = std::move(*raw),
      .delivery = std::move(*delivery),
      .attempt = std::move(*attempt),
      .settle = std::move(*settle),
      .refused = std::move(*refused),
      .adminEvent = std::move(*adminEvent),
      .lastEntryId = std::move(*lastEntryId),
      .indexText = std::move(*indexText),
      .keys = {std::move(*keySent), std::move(*forgetKey), std::move(*keyAlarm), std::move(*closeAlarm)}};
  std::vector<Statement> steps;
  for (const PruneSQL& p : kPrunes) {
    auto statement = db.prepare(p.sql, kPersistent);
    if (!statement) return base::fail(std::move(statement.error()));
    steps.push_back(std::move(*statement));
  }
  return RowWriter(db, std::move(statements), std::move(steps));
}

base::Status RowWriter::write(std::span<const Record> records) {
  auto transaction = Transaction::begin(*db_);
  if (!transaction) return base::fail(std::move(transaction.error()));
  auto lastBefore = s_.lastEntryId.step();
  if (!lastBefore) return base::fail(std::move(lastBefore.error()));
  const int64_t lastEntryId = s_.lastEntryId.int64(0);
  s_.lastEntryId.reset();
  for (const Record& record : records) {
    base::Status status = std::visit([this](const auto& r) { return insert(r); }, record);
    if (!status) return status;  // the guard rolls the whole batch back
  }
  s_.indexText.bindInt64(1, lastEntryId);
  if (auto status = runOnce(s_.indexText); !status) return status;
  return transaction->commit();
}

void RowWriter::bindDelivery(Statement& statement, const Delivery& d) {
  statement.bindText(2, d.mappingId)
      .bindText(3, d.mappingName)
      .bindText(4, name(d.kind))
      .bindText(5, d.method)
      .bindText(6, d.path)
      .bindInt64(7, d.status)
      .bindText(9, d.error)
      .bindInt64(10, d.duration.count())
      .bindInt64(11, flag(d.dryRun))
      .bindInt64(12, flag(d.uncertain))
      .bindText(13, d.requestBody)
      .bindText(14, d.response)
      .bindText(15, d.suppressed);
  if (d.objectId) statement.bindInt64(8, *d.objectId);  // unbound parameters are null
}

base::Status RowWriter::insert(const Entry& e) {
  Statement& entry = s_.entry;
  entry.bindInt64(1, toMicros(e.receivedAt))
      .bindText(2, e.source)
      .bindText(3, e.channel)
      .bindText(4, e.title)
      .bindText(5, e.message)
      .bindText(6, e.address)
      .bindInt64(7, e.priority)
      .bindText(8, e.senderAddress)
      .bindInt64(9, e.bodySize)
      .bindText(10, name(e.outcome))
      .bindInt64(11, e.replyStatus)
      .bindInt64(12, e.duration.count());
  if (e.outboxMessage) entry.bindInt64(13, *e.outboxMessage);
  if (auto status = runOnce(entry); !status) return status;
  const int64_t id = db_->lastInsertRowid();
  if (!e.raw.text.empty()) {
    s_.raw.bindInt64(1, id).bindText(2, e.raw.text).bindInt64(3, flag(e.raw.truncated));
    if (auto status = runOnce(s_.raw); !status) return status;
  }
  for (const Delivery& d : e.deliveries) {
    s_.delivery.bindInt64(1, id);
    bindDelivery(s_.delivery, d);
    if (auto status = runOnce(s_.delivery); !status) return status;
  }
  return {};
}

base::Status RowWriter::insert(const Attempt& a) {
  if (a.delivery) {
    s_.attempt.bindInt64(1, a.outboxMessage);
    bindDelivery(s_.attempt, *a.delivery);
    if (auto status = runOnce(s_.attempt); !status) return status;
  }
  if (!a.settled) return {};
  s_.settle.bindInt64(1, a.outboxMessage).bindText(2, name(*a.settled));
  return runOnce(s_.settle);
}

base::Status RowWriter::insert(const Refused& r) {
  s_.refused.bindText(1, r.source)
      .bindText(2, r.channel)
      .bindText(3, r.senderAddress)
      .bindInt64(4, toMicros(r.at));
  return runOnce(s_.refused);
}

base::Status RowWriter::insert(const AdminEvent& a) {
  s_.adminEvent.bindInt64(1, toMicros(a.at))
      .bindText(2, name(a.kind))
      .bindText(3, a.user)
      .bindText(4, a.address)
      .bindText(5, a.detail);
  return runOnce(s_.adminEvent);
}

base::Status RowWriter::insert(const KeySent& k) {
  Statement& statement = k.forget ? s_.keys.forget : s_.keys.sent;
  statement.bindText(1, k.mappingId).bindText(2, k.key);
  if (!k.forget) statement.bindInt64(3, toMicros(k.at));
  return runOnce(statement);
}

base::Status RowWriter::insert(const KeyAlarm& a) {
  if (a.closed) {
    s_.keys.close.bindText(1, a.key).bindInt64(2, a.alarmId);
    return runOnce(s_.keys.close);
  }
  s_.keys.alarm.bindText(1, a.key)
      .bindInt64(2, a.alarmId)
      .bindText(3, a.mappingId)
      .bindInt64(4, toMicros(a.at));
  return runOnce(s_.keys.alarm);
}

base::Result<int64_t> RowWriter::prune(const Retention& retention) {
  auto transaction = Transaction::begin(*db_);
  if (!transaction) return base::fail(std::move(transaction.error()));
  for (size_t i = 0; i < pruneSteps_.size(); ++i) {
    const std::optional<int64_t> bound = boundFor(kPrunes[i].bound, retention);
    if (!bound) continue;
    Statement& step = pruneSteps_[i];
    step.bindInt64(1, *bound).bindInt64(2, limits::kPruneBatchRows);
    if (auto status = runOnce(step); !status) return base::fail(std::move(status.error()));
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
