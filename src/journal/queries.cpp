/*
 * Answers the journal's read requests: pages of entries, one entry in full, the keys the rules
 * remember and the figures of the statistics. A filter becomes SQL text with placeholders plus a
 * list of values in the same order; the statement is then prepared, bound and stepped, and the row
 * readers turn columns into structs by their position. The reads that touch the database hold mu_
 * from fetching the connection to the last row, because they share the one connection that opens
 * at first use. Errors come back as results, and a failure partway through discards the rows
 * already read.
 */
#include "journal/queries.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "journal/columns.h"
#include "journal/limits.h"
#include "journal/schema.h"
#include "journal/text_match.h"

namespace kestrune::journal {
namespace {

using namespace std::chrono_literals;

// readEntry() takes these by position, 0 to 13, so a column added, removed or moved here must be
// matched there and in kEntryColumnCount. The list must keep starting with "e.id, ", since
// kEntryColumnsAfterId cuts off that many characters.
constexpr std::string_view kEntryColumns =
    "e.id, e.received_us, e.source, e.channel, e.title, e.message, e.address, e.priority, e.sender_address, "
    "e.body_size, e.outcome, e.reply_status, e.duration_us, e.outbox_message";
// A search of the index reads the id from the index, so that it gives its matches in order.
constexpr std::string_view kEntryColumnsAfterId = kEntryColumns.substr(std::string_view("e.id, ").size());
// Also the index of the first column a query adds after the entry's own: entry() reads the raw
// text at 14 and its truncated flag at 15.
constexpr int kEntryColumnCount = 14;
// readDelivery() reads these by position, 0 to 12, and attachDeliveries() finds the owning entry
// through column 0.
constexpr std::string_view kDeliveryColumns =
    "d.entry_id, d.mapping_id, d.mapping_name, d.kind, d.method, d.path, d.status, d.object_id, d.error, "
    "d.duration_us, d.dry_run, d.uncertain, d.suppressed";
// Starts with a comma because it is appended straight after kDeliveryColumns; the two bodies then
// land at positions 13 and 14.
constexpr std::string_view kDeliveryBodyColumns = ", d.request_body, d.response";

using Param = std::variant<int64_t, std::string>;

// SQL text made of fixed pieces only, with the values for its placeholders.
struct Query {
  std::string sql;
  // In the order of the question marks in `sql`: text with a placeholder and its value have to be
  // added together, or every later value binds to the wrong place.
  std::vector<Param> params{};
  // Whether the SELECT being built already has its WHERE.
  bool filtered = false;

  // Adds a condition with one placeholder for `value`.
  void where(std::string_view condition, Param value) {
    // The first condition of a SELECT gives " WHERE a = ?", the second " AND b = ?".
    sql += filtered ? " AND " : " WHERE ";
    sql += condition;
    filtered = true;
    params.push_back(std::move(value));
  }
  // Starts the next SELECT of a compound one.
  void unionAll() {
    sql += " UNION ALL ";
    // The next SELECT needs a WHERE of its own. `params` is kept, since placeholders are numbered
    // through the whole compound statement.
    filtered = false;
  }
};

void bindAll(Statement& statement, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers placeholders from 1, the vector from 0.
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<int64_t>(&params[i])) {
      statement.bindInt64(index, *n);
    } else {
      statement.bindText(index, std::get<std::string>(params[i]));
    }
  }
}

// The trigram index answers searches of at least three characters; shorter ones read every entry.
constexpr size_t kMinIndexedSearchChars = 3;

// Counts code points, not bytes: "Öl" is the three bytes C3 96 6C, of which 96 is a continuation,
// so it counts as 2 and does not reach the index's minimum of 3.
size_t characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;  // every byte but UTF-8 continuations
  }));
}

// `text` as one phrase of the full-text query language: taken literally, as a substring.
std::string phrase(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // A quote inside the phrase is doubled, or it would end the phrase early: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// `text` as a LIKE pattern that matches it anywhere, its own % _ and \ taken literally.
std::string containsPattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // With the escapes, 50% becomes %50\%%. This works only in a LIKE that names the backslash in
    // its ESCAPE clause, as listQuery() does.
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// The conditions every kind of list shares; the text and the page key each kind sets itself.
void whereFilters(Query& q, const Filter& f) {
  if (f.outcome) q.where("e.outcome = ?", std::string(name(*f.outcome)));
  if (!f.source.empty()) q.where("e.source = ?", f.source);
  if (!f.channel.empty()) q.where("e.channel = ?", f.channel);
  // A subquery rather than a join, so that an entry with several deliveries of this mapping is
  // still listed once.
  if (!f.mapping.empty())
    q.where("e.id IN (SELECT d.entry_id FROM deliveries d WHERE d.mapping_id = ?)", f.mapping);
  // `since` is inclusive and `until` exclusive, so two ranges that meet at an instant share no
  // entry.
  if (f.since) q.where("e.received_us >= ?", toMicros(*f.since));
  if (f.until) q.where("e.received_us < ?", toMicros(*f.until));
}

// Builds the statement for one page, newest entry first, in one of two forms: from three
// characters on, a compound of the entries not yet indexed and the index's matches; below that, a
// plain read of the entries, with LIKE if there is any text. Page key and filters have to go into
// both halves of the compound, as a condition applies only to its own SELECT.
base::Result<Query> listQuery(const Filter& f) {
  // The lower bound also matters to list(), which takes the last entry of a page after dropping
  // the extra one.
  if (f.limit < 1 || f.limit > limits::kMaxPageEntries) {
    return base::fail("limit must be between 1 and " + std::to_string(limits::kMaxPageEntries));
  }
  if (f.text.size() > limits::kMaxSearchBytes) {
    return base::fail("search text longer than " + std::to_string(limits::kMaxSearchBytes) + " bytes");
  }
  Query q{.sql = "SELECT " + std::string(kEntryColumns) + " FROM entries e"};
  if (characters(f.text) >= kMinIndexedSearchChars) {
    // The entries above the index's bound, newest of all, are read one by one; the
    // index drives the search below it, newest match first. One statement reads
    // both from the same state of the file, as the writer moves the bound.
    q.where("e.id > (SELECT through FROM entry_text_indexed) AND " + std::string(kTextContains) +
                "(e.title, e.message, ?)",
            f.text);
    if (f.before) q.where("e.id < ?", *f.before);
    whereFilters(q, f);
    // UNION ALL removes no duplicates: an entry is listed once only as long as the index holds
    // none above the bound.
    q.unionAll();
    q.sql += "SELECT t.rowid, " + std::string(kEntryColumnsAfterId) +
             " FROM entry_text t JOIN entries e ON e.id = t.rowid";
    q.where("t.entry_text MATCH ?", phrase(f.text));
    if (f.before) q.where("t.rowid < ?", *f.before);
    whereFilters(q, f);
    // Sorts by position, as the id is e.id in one half and t.rowid in the other.
    q.sql += " ORDER BY 1 DESC";
  } else {
    if (f.before) q.where("e.id < ?", *f.before);
    whereFilters(q, f);
    if (!f.text.empty()) {
      const std::string pattern = containsPattern(f.text);
      // where() adds one value, but this condition has two placeholders, so the pattern is pushed
      // once more before anything else adds a value.
      q.where("(e.title LIKE ? ESCAPE '\\' OR e.message LIKE ? ESCAPE '\\')", pattern);
      q.params.push_back(pattern);  // the second placeholder
    }
    q.sql += " ORDER BY e.id DESC";
  }
  // One more than asked tells whether another page follows.
  q.sql += " LIMIT ?";
  q.params.push_back(f.limit + 1);
  return q;
}

// Reads the entry's own columns only; its raw text and deliveries are left for the caller to fill
// in.
base::Result<StoredEntry> readEntry(const Statement& s) {
  // An outcome this code does not know fails the whole read, unlike in outcomeCounts(), which
  // skips it.
  const auto outcome = fromName<Outcome>(s.text(10));
  if (!outcome) return base::fail("entry " + std::to_string(s.int64(0)) + " has an unknown outcome");
  // Member by member: g++ 12 takes a designated initializer here for a read of uninitialised strings.
  StoredEntry stored;
  stored.id = s.int64(0);
  Entry& e = stored.entry;
  e.receivedAt = fromMicros(s.int64(1));
  e.source = s.text(2);
  e.channel = s.text(3);
  e.title = s.text(4);
  e.message = s.text(5);
  e.address = s.text(6);
  e.priority = s.int64(7);
  e.senderAddress = s.text(8);
  e.bodySize = s.int64(9);
  e.outcome = *outcome;
  e.replyStatus = s.int64(11);
  e.duration = std::chrono::microseconds(s.int64(12));
  // SQLite reads NULL as 0 when asked for an integer, so NULL is tested first to keep "none" apart
  // from an id.
  if (!s.isNull(13)) e.outboxMessage = s.int64(13);
  return stored;
}

// A row of kDeliveryColumns, with kDeliveryBodyColumns after them when `bodies`.
base::Result<Delivery> readDelivery(const Statement& s, bool bodies) {
  const auto kind = fromName<DeliveryKind>(s.text(3));
  if (!kind) return base::fail("a delivery of entry " + std::to_string(s.int64(0)) + " has an unknown kind");
  Delivery d{.mappingId = std::string(s.text(1)),
             .mappingName = std::string(s.text(2)),
             .kind = *kind,
             .method = std::string(s.text(4)),
             .path = std::string(s.text(5)),
             .status = s.int64(6),
             .objectId = s.isNull(7) ? std::nullopt : std::optional<int64_t>(s.int64(7)),
             .error = std::string(s.text(8)),
             .duration = std::chrono::microseconds(s.int64(9)),
             .dryRun = s.int64(10) != 0,
             .uncertain = s.int64(11) != 0,
             .suppressed = std::string(s.text(12))};
  if (bodies) {
    d.requestBody = s.text(13);
    d.response = s.text(14);
  }
  return d;
}

// Runs `statement` and hands each row to `row`, which returns a Status.
template <class RowFn>
base::Status eachRow(Statement& statement, RowFn row) {
  // Ends at the first error, whether from the step or from `row`; rows handed over before it stay
  // with the caller, who has to discard them.
  for (;;) {
    auto more = statement.step();
    if (!more) return base::fail(std::move(more.error()));
    if (!*more) return {};
    if (auto status = row(); !status) return status;
  }
}

// Attaches the deliveries (without bodies) of the page's entries to them, in the order they were made.
base::Status attachDeliveries(Database& db, std::vector<StoredEntry>& entries) {
  if (entries.empty()) return {};
  std::unordered_map<int64_t, Entry*> byId;
  // The ids go in as one JSON array, such as [9,8,7], so the SQL text and its single placeholder
  // are the same for any page size.
  std::string ids = "[";
  for (StoredEntry& e : entries) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(e.id);
    // Points into `entries`, which therefore must not grow or be reordered until the last delivery
    // is attached.
    byId[e.id] = &e.entry;
  }
  ids += ']';
  auto statement = db.prepare("SELECT " + std::string(kDeliveryColumns) +
                              " FROM deliveries d WHERE d.entry_id IN (SELECT value FROM json_each(?1)) "
                              "ORDER BY d.entry_id, d.id");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindText(1, ids);
  return eachRow(*statement, [&]() -> base::Status {
    auto delivery = readDelivery(*statement, false);
    if (!delivery) return base::fail(std::move(delivery.error()));
    // at() cannot miss, because the query returns only deliveries whose entry_id is among the ids
    // just mapped.
    byId.at(statement->int64(0))->deliveries.push_back(std::move(*delivery));
    return {};
  });
}

// An outcome without entries in the period is absent from its map rather than present with 0.
struct OutcomeCounts {
  std::map<Outcome, int64_t> day;
  std::map<Outcome, int64_t> week;
};

// One pass over the week's entries in the time index, which holds the outcome too;
// left to itself, SQLite would rather walk the outcome index and read every entry.
base::Result<OutcomeCounts> outcomeCounts(Database& db, base::Instant now) {
  // The comparison yields 1 or 0, so its sum counts the last day's rows: for entries 2, 30 and 100
  // hours old with the same outcome, the day gets 1 and the week 3. INDEXED BY makes preparing
  // fail if that index does not exist.
  auto statement = db.prepare(
      "SELECT outcome, sum(received_us >= ?1), count(*) FROM entries INDEXED BY entries_received "
      "WHERE received_us >= ?2 GROUP BY outcome");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, toMicros(minus(now, 24h))).bindInt64(2, toMicros(minus(now, 7 * 24h)));
  OutcomeCounts counts;
  auto status = eachRow(*statement, [&]() -> base::Status {
    // Outcomes only a later version writes are not ours to count.
    const auto outcome = fromName<Outcome>(statement->text(0));
    if (!outcome) return {};
    if (const int64_t day = statement->int64(1); day > 0) counts.day[*outcome] = day;
    counts.week[*outcome] = statement->int64(2);
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  return counts;
}

base::Result<std::vector<RefusedSender>> refusedSenders(Database& db) {
  auto statement = db.prepare(
      "SELECT source, channel, count, last_address, last_us FROM refused ORDER BY last_us DESC LIMIT ?1");
  if (!statement) return base::fail(std::move(statement.error()));
  // Past this cap, the senders refused longest ago are the ones left out.
  statement->bindInt64(1, limits::kMaxRefusedSenders);
  std::vector<RefusedSender> senders;
  auto status = eachRow(*statement, [&]() -> base::Status {
    senders.push_back({.source = std::string(statement->text(0)),
                       .channel = std::string(statement->text(1)),
                       .count = statement->int64(2),
                       .lastAddress = std::string(statement->text(3)),
                       .lastAt = fromMicros(statement->int64(4))});
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  return senders;
}

// A file that cannot be measured counts as 0, so a missing -wal file does not fail the statistics.
int64_t fileBytes(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

}  // namespace

// Call with mu_ held; the pointer is good only until the lock is released, as reopen() may then
// drop the connection.
base::Result<Database*> Reader::connection() {
  if (!db_) {
    auto db = openForReading(path_);
    if (!db) return base::fail(wrap("journal: ", std::move(db.error())));
    // The connection is stored only after this succeeds, so a failure leaves db_ empty and the
    // next call starts over with a new one.
    if (auto status = defineTextMatch(*db); !status)
      return base::fail(wrap("journal: ", std::move(status.error())));
    db_ = std::move(*db);
  }
  return &*db_;
}

void Reader::reopen() {
  // Waits for a read in progress, so its statement never loses the connection under it; the next
  // read opens path_ again.
  std::lock_guard lock(mu_);
  db_.reset();
}

base::Result<Page> Reader::list(const Filter& filter) {
  // Built before the lock is taken: a filter out of range is refused without waiting or opening
  // the database.
  auto query = listQuery(filter);
  if (!query) return base::fail(std::move(query.error()));
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto statement = (*db)->prepare(query->sql);
  if (!statement) return base::fail(std::move(statement.error()));
  bindAll(*statement, query->params);
  Page page;
  auto status = eachRow(*statement, [&]() -> base::Status {
    auto entry = readEntry(*statement);
    if (!entry) return base::fail(std::move(entry.error()));
    page.entries.push_back(std::move(*entry));
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  // With a limit of 2 and ids 9, 8 and 7 read, 7 is dropped and nextBefore becomes 8; the next
  // page asks for ids below 8 and so starts at 7.
  if (page.entries.size() > static_cast<size_t>(filter.limit)) {
    page.entries.pop_back();
    page.nextBefore = page.entries.back().id;
  }
  // Runs after the extra entry is gone, so no deliveries are read for it.
  if (auto attached = attachDeliveries(**db, page.entries); !attached) {
    return base::fail(std::move(attached.error()));
  }
  return page;
}

base::Result<std::optional<StoredEntry>> Reader::entry(int64_t id) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  // The LEFT JOIN still finds an entry that has no row in entry_raw.
  auto statement = (*db)->prepare("SELECT " + std::string(kEntryColumns) +
                                  ", r.raw, r.truncated FROM entries e "
                                  "LEFT JOIN entry_raw r ON r.entry_id = e.id WHERE e.id = ?1");
  if (!statement) return base::fail(std::move(statement.error()));
  statement->bindInt64(1, id);
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  // An unknown id is an empty optional, not an error.
  if (!*row) return std::optional<StoredEntry>();
  auto found = readEntry(*statement);
  if (!found) return base::fail(std::move(found.error()));
  found->entry.raw = {.text = std::string(statement->text(kEntryColumnCount)),
                      .truncated = statement->int64(kEntryColumnCount + 1) != 0};

  auto deliveries =
      (*db)->prepare("SELECT " + std::string(kDeliveryColumns) + std::string(kDeliveryBodyColumns) +
                     " FROM deliveries d WHERE d.entry_id = ?1 ORDER BY d.id");
  if (!deliveries) return base::fail(std::move(deliveries.error()));
  deliveries->bindInt64(1, id);
  auto status = eachRow(*deliveries, [&]() -> base::Status {
    auto delivery = readDelivery(*deliveries, true);
    if (!delivery) return base::fail(std::move(delivery.error()));
    found->entry.deliveries.push_back(std::move(*delivery));
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  return std::optional<StoredEntry>(std::move(*found));
}

// Both lists come newest first and are capped separately, so past the cap the oldest keys are left
// out. If the second query fails, the first list is not returned either.
base::Result<Remembered> Reader::remembered() {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  Remembered out;
  auto sent =
      (*db)->prepare("SELECT mapping_id, key, sent_us FROM repeat_keys ORDER BY sent_us DESC LIMIT ?1");
  if (!sent) return base::fail(std::move(sent.error()));
  sent->bindInt64(1, limits::kMaxRememberedKeys);
  auto status = eachRow(*sent, [&]() -> base::Status {
    out.sent.push_back(KeySent{.mappingId = std::string(sent->text(0)),
                               .key = std::string(sent->text(1)),
                               .at = fromMicros(sent->int64(2))});
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  auto open = (*db)->prepare(
      "SELECT key, alarm_id, mapping_id, created_us FROM key_alarms ORDER BY created_us DESC LIMIT ?1");
  if (!open) return base::fail(std::move(open.error()));
  open->bindInt64(1, limits::kMaxRememberedKeys);
  status = eachRow(*open, [&]() -> base::Status {
    out.open.push_back(KeyAlarm{.key = std::string(open->text(0)),
                                .alarmId = open->int64(1),
                                .mappingId = std::string(open->text(2)),
                                .at = fromMicros(open->int64(3))});
    return {};
  });
  if (!status) return base::fail(std::move(status.error()));
  return out;
}

base::Result<Stats> Reader::stats(base::Instant now) {
  std::lock_guard lock(mu_);
  auto db = connection();
  if (!db) return base::fail(std::move(db.error()));
  auto counts = outcomeCounts(**db, now);
  if (!counts) return base::fail(std::move(counts.error()));
  auto refused = refusedSenders(**db);
  if (!refused) return base::fail(std::move(refused.error()));
  Stats stats;
  stats.last24h = std::move(counts->day);
  stats.last7d = std::move(counts->week);
  stats.refused = std::move(*refused);
  // In SQLite's write-ahead mode, recent commits can sit in the -wal file before they reach the
  // main one, so both sizes count.
  stats.databaseBytes = fileBytes(path_) + fileBytes(path_ + "-wal");
  return stats;
}

}  // namespace kestrune::journal
