#include "journal/schema.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>

#include "journal/limits.h"

namespace kestrune::journal {
namespace {

// Times are microseconds since the Unix epoch, flags 0 or 1, names of the
// records' enumerations as text. Ids are never reused (AUTOINCREMENT), so that
// an id the admin page holds never comes to mean another entry.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  received_us INTEGER NOT NULL,
  source TEXT NOT NULL,
  channel TEXT NOT NULL,
  title TEXT NOT NULL,
  message TEXT NOT NULL,
  address TEXT NOT NULL,
  priority INTEGER NOT NULL,
  sender_address TEXT NOT NULL,
  body_size INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  reply_status INTEGER NOT NULL,
  duration_us INTEGER NOT NULL
);
-- Retention by age, the time filters and the per-outcome counts of the statistics.
CREATE INDEX entries_received ON entries (received_us, outcome);
-- One column each, so that the rowid orders equal keys and a filter reads newest first.
CREATE INDEX entries_outcome ON entries (outcome);
CREATE INDEX entries_source ON entries (source);
CREATE INDEX entries_channel ON entries (channel);

-- Text search in titles and messages: a trigram index finds any substring of
-- three characters or more without reading every entry. It holds no text of
-- its own. The writer adds new entries in one statement per step (the index
-- writes itself out at the end of every statement that changes it, so a trigger
-- per entry would cost a write per entry); the trigger takes deleted entries out.
CREATE VIRTUAL TABLE entry_text USING fts5 (
  title, message, content = 'entries', content_rowid = 'id', tokenize = 'trigram'
);
CREATE TRIGGER entries_text_delete AFTER DELETE ON entries BEGIN
  INSERT INTO entry_text (entry_text, rowid, title, message) VALUES ('delete', old.id, old.title, old.message);
END;

-- Kept apart, so that scanning entries for a text search reads small rows.
CREATE TABLE entry_raw (
  entry_id INTEGER PRIMARY KEY REFERENCES entries (id) ON DELETE CASCADE,
  raw TEXT NOT NULL,
  truncated INTEGER NOT NULL
);

CREATE TABLE deliveries (
  id INTEGER PRIMARY KEY,
  entry_id INTEGER NOT NULL REFERENCES entries (id) ON DELETE CASCADE,
  mapping_id TEXT NOT NULL,
  mapping_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  object_id INTEGER,
  error TEXT NOT NULL,
  duration_us INTEGER NOT NULL,
  dry_run INTEGER NOT NULL,
  uncertain INTEGER NOT NULL,
  request_body TEXT NOT NULL,
  response TEXT NOT NULL
);
CREATE INDEX deliveries_entry ON deliveries (entry_id);
CREATE INDEX deliveries_mapping ON deliveries (mapping_id, entry_id);

CREATE TABLE refused (
  source TEXT NOT NULL,
  channel TEXT NOT NULL,
  count INTEGER NOT NULL,
  last_address TEXT NOT NULL,
  last_us INTEGER NOT NULL,
  PRIMARY KEY (source, channel)
) WITHOUT ROWID;
CREATE INDEX refused_last ON refused (last_us);

CREATE TABLE admin_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at_us INTEGER NOT NULL,
  kind TEXT NOT NULL,
  user_name TEXT NOT NULL,
  address TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX admin_events_at ON admin_events (at_us);
)sql";

// What the rules for repeating senders remember: when a mapping last sent a key, and
// the alarms created per key that are still open. Keys are SHA-256 digests in hex, so
// no sender text is kept here. Why a matched delivery was not sent goes beside it.
constexpr std::string_view kRepeatKeys = R"sql(
ALTER TABLE deliveries ADD COLUMN suppressed TEXT NOT NULL DEFAULT '';

CREATE TABLE repeat_keys (
  mapping_id TEXT NOT NULL,
  key TEXT NOT NULL,
  sent_us INTEGER NOT NULL,
  PRIMARY KEY (mapping_id, key)
) WITHOUT ROWID;
CREATE INDEX repeat_keys_sent ON repeat_keys (sent_us);

CREATE TABLE key_alarms (
  key TEXT NOT NULL,
  alarm_id INTEGER NOT NULL,
  mapping_id TEXT NOT NULL,
  created_us INTEGER NOT NULL,
  PRIMARY KEY (key, alarm_id)
) WITHOUT ROWID;
CREATE INDEX key_alarms_created ON key_alarms (created_us);
)sql";

// Indexing the text costs more than writing the entry, so the writer leaves it
// for the time it has no entries to write: a burst is written at once and
// indexed after it. Every entry up to `through` is in the index, none above it;
// searches read those above it directly. Entries not in the index must not be
// taken out of it, which would corrupt it. The index merges its pieces once 16
// of a size have gathered, not 4: that halves the cost of indexing, and a
// search reads a few more pieces.
constexpr std::string_view kDeferredTextIndex = R"sql(
CREATE TABLE entry_text_indexed (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  through INTEGER NOT NULL
);
INSERT INTO entry_text_indexed (id, through) SELECT 1, coalesce(max(id), 0) FROM entries;
INSERT INTO entry_text (entry_text, rank) VALUES ('automerge', 16);
DROP TRIGGER entries_text_delete;
CREATE TRIGGER entries_text_delete AFTER DELETE ON entries
WHEN old.id <= (SELECT through FROM entry_text_indexed) BEGIN
  INSERT INTO entry_text (entry_text, rowid, title, message) VALUES ('delete', old.id, old.title, old.message);
END;
)sql";

// The outbox: deliveries that failed for a passing reason and are sent again.
// A message's deliveries keep their mapping order by position; the pair is
// unique, so that no delivery is ever held twice. An entry of the journal names
// the outbox message its later attempts belong to.
constexpr std::string_view kOutbox = R"sql(
ALTER TABLE entries ADD COLUMN outbox_message INTEGER;
CREATE INDEX entries_outbox ON entries (outbox_message) WHERE outbox_message IS NOT NULL;

CREATE TABLE outbox_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  queued_us INTEGER NOT NULL,
  source TEXT NOT NULL,
  channel TEXT NOT NULL,
  title TEXT NOT NULL
);
CREATE INDEX outbox_messages_queued ON outbox_messages (queued_us);

CREATE TABLE outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL REFERENCES outbox_messages (id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  mapping_id TEXT NOT NULL,
  mapping_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  body TEXT NOT NULL,
  state TEXT NOT NULL,
  attempts INTEGER NOT NULL,
  next_us INTEGER NOT NULL,
  last_status INTEGER NOT NULL,
  last_error TEXT NOT NULL,
  finished_us INTEGER,
  -- What the rules remember is brought up to date when it is answered.
  rule_key TEXT NOT NULL,
  alarm_id INTEGER,
  marked_us INTEGER NOT NULL,
  previous_mark_us INTEGER,
  UNIQUE (message_id, position)
);
-- What is due next, read in pages by the worker.
CREATE INDEX outbox_pending ON outbox (next_us) WHERE state = 'pending';
CREATE INDEX outbox_finished ON outbox (finished_us, state) WHERE finished_us IS NOT NULL;
)sql";

constexpr std::array<Migration, 4> kMigrations = {
    {{1, kSchemaV1}, {2, kRepeatKeys}, {3, kDeferredTextIndex}, {4, kOutbox}}};

class SchemaCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "journal schema"; }
  std::string message(int) const override { return "database from a newer version"; }
};

const std::error_category& schemaCategory() {
  static const SchemaCategory category;
  return category;
}

constexpr int kNewerSchema = 1;

base::Error corrupt(std::string text) {
  return sqliteError(SQLITE_CORRUPT, std::move(text));
}

// Creates the file with mode 0600 whatever the umask, so that SQLite, which
// gives its -wal and -shm files the mode of the database, keeps them private too.
base::Status createPrivateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::fail(base::systemError("create " + path, errno));
  }
  const int chmodError = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  ::close(fd);
  if (chmodError != 0) return base::fail(base::systemError("chmod " + path, chmodError));
  return {};
}

// The schema as SQLite keeps it: every table and index with its SQL text.
base::Result<std::string> schemaText(Database& db) {
  auto statement = db.prepare(
      "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_schema "
      "WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type, name");
  if (!statement) return base::fail(std::move(statement.error()));
  std::string text;
  for (;;) {
    auto row = statement->step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return text;
    text += statement->text(0);
    text += '\n';
  }
}

// The schema a journal of `version` has, built in memory by the same migrations.
base::Result<std::string> expectedSchema(int64_t version) {
  auto db = Database::open(":memory:", Database::Mode::ReadWriteCreate);
  if (!db) return base::fail(std::move(db.error()));
  for (const Migration& m : kMigrations) {
    if (m.version > version) break;
    if (auto status = db->exec(m.sql); !status) return base::fail(std::move(status.error()));
  }
  return schemaText(*db);
}

// Fails with a Corrupt fault when `db` is damaged or holds another schema.
base::Status check(Database& db) {
  auto integrity = db.queryText("PRAGMA quick_check");
  if (!integrity) return base::fail(std::move(integrity.error()));
  if (*integrity != "ok") return base::fail(corrupt("quick check: " + *integrity));
  auto version = db.queryInt64("PRAGMA user_version");
  if (!version) return base::fail(std::move(version.error()));
  if (*version > migrations().back().version) return {};  // migrate() refuses it, the file stays
  auto have = schemaText(db);
  if (!have) return base::fail(std::move(have.error()));
  auto want = expectedSchema(*version);
  if (!want) return base::fail(std::move(want.error()));
  if (*have != *want) {
    return base::fail(
        corrupt("the tables are not those of a journal of version " + std::to_string(*version)));
  }
  return {};
}

// WAL lets the queries read while the writer writes. synchronous=NORMAL syncs
// the WAL at checkpoints only: a crash of the process loses nothing, a power
// loss may lose the last commits but never leaves the database inconsistent,
// which is right for a record of what happened. Foreign keys make deleting an
// entry delete its deliveries and body. The page cache stays at 2 MiB: the writer
// works at the newest end of each index, which fits, and a larger cache only kept a
// burst's pages resident long after it (writing was no faster with 64 MiB).
base::Status configureWriter(Database& db) {
  auto mode = db.queryText("PRAGMA journal_mode=WAL");
  if (!mode) return base::fail(std::move(mode.error()));
  if (*mode != "wal") {
    return base::fail(sqliteError(SQLITE_ERROR, "WAL mode refused: journal_mode is " + *mode));
  }
  return db.exec("PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-2048");
}

base::Result<Database> openChecked(const std::string& path) {
  if (auto status = createPrivateFile(path); !status) return base::fail(std::move(status.error()));
  auto db = Database::open(path, Database::Mode::ReadWrite);
  if (!db) return base::fail(std::move(db.error()));
  db->setBusyTimeout(limits::kBusyTimeout);
  // Checked before WAL mode is set, which would change the file of another program.
  if (auto status = check(*db); !status) return base::fail(std::move(status.error()));
  if (auto status = configureWriter(*db); !status) return base::fail(std::move(status.error()));
  if (auto status = migrate(*db, migrations()); !status) return base::fail(std::move(status.error()));
  return db;
}

// "<path>.corrupt-2024-05-01T180405Z", with a number added when that name is taken.
std::string asideName(const std::string& path, base::Instant now) {
  std::string stamp = base::formatRFC3339({.seconds = now.seconds, .nanos = 0});
  std::erase(stamp, ':');
  const std::string base = path + ".corrupt-" + stamp;
  std::string name = base;
  std::error_code ignored;
  for (int n = 2; std::filesystem::exists(name, ignored); ++n) name = base + "-" + std::to_string(n);
  return name;
}

base::Result<std::string> moveAside(const std::string& path, base::Instant now) {
  const std::string aside = asideName(path, now);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) {
      return base::fail(base::systemError("move " + from + " aside", errno));
    }
  }
  return aside;
}

}  // namespace

std::span<const Migration> migrations() {
  return kMigrations;
}

base::Status migrate(Database& db, std::span<const Migration> steps) {
  auto version = db.queryInt64("PRAGMA user_version");
  if (!version) return base::fail(std::move(version.error()));
  const int latest = steps.empty() ? 0 : steps.back().version;
  if (*version > latest) {
    return base::fail(base::Error("the journal has schema version " + std::to_string(*version) +
                                      ", newer than this program's " + std::to_string(latest) +
                                      "; refusing to change it",
                                  std::error_code(kNewerSchema, schemaCategory())));
  }
  for (const Migration& m : steps) {
    if (m.version <= *version) continue;
    const std::string context = "migrate to version " + std::to_string(m.version) + ": ";
    auto transaction = Transaction::begin(db);
    if (!transaction) return base::fail(wrap(context, std::move(transaction.error())));
    if (auto status = db.exec(m.sql); !status) return base::fail(wrap(context, std::move(status.error())));
    if (auto status = db.exec("PRAGMA user_version=" + std::to_string(m.version)); !status) {
      return base::fail(wrap(context, std::move(status.error())));
    }
    if (auto status = transaction->commit(); !status) {
      return base::fail(wrap(context, std::move(status.error())));
    }
  }
  return {};
}

bool isNewerSchema(const base::Error& error) {
  return error.is(std::error_code(kNewerSchema, schemaCategory()));
}

base::Result<Opened> openJournal(const std::string& path, const base::Clock& clock) {
  auto db = openChecked(path);
  if (db) return Opened{.db = std::move(*db), .movedAside = std::nullopt};
  const std::string context = "journal " + path + ": ";
  if (faultOf(db.error()) != Fault::Corrupt) return base::fail(wrap(context, std::move(db.error())));
  // The connection is closed by now, so the files can move.
  auto aside = moveAside(path, clock());
  if (!aside) return base::fail(wrap(context + db.error().text() + "; ", std::move(aside.error())));
  auto fresh = openChecked(path);
  if (!fresh) return base::fail(wrap(context, std::move(fresh.error())));
  return Opened{.db = std::move(*fresh),
                .movedAside = MovedAside{.path = std::move(*aside), .reason = db.error().text()}};
}

base::Result<Database> openForReading(const std::string& path) {
  auto db = Database::open(path, Database::Mode::ReadWrite);
  if (!db) return base::fail(std::move(db.error()));
  db->setBusyTimeout(limits::kBusyTimeout);
  if (auto status = db->exec("PRAGMA query_only=ON"); !status) return base::fail(std::move(status.error()));
  return db;
}

}  // namespace kestrune::journal
