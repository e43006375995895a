/*
 * Wraps SQLite's C interface in owning types for connections, prepared statements and
 * transactions, and turns its failures into error values. A statement comes from an open
 * connection and goes through binding, stepping, reading columns and reset before its next use. A
 * failed binding is held back and surfaces at the next step, so bind calls can be chained
 * unchecked. A transaction keeps a pointer to its connection, which must stay in place until it
 * ends; one destroyed unfinished is rolled back. Errors carry SQLite's extended code, which is
 * later sorted into a few broad faults that callers can act on.
 */
#include "journal/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace kestrune::journal {
namespace {

class SqliteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

Fault faultOfSqlite(int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, or 0x30A, and
  // masks to 10, SQLITE_IOERR. Without the mask, extended codes would fall through to Other.
  switch (code & 0xff) {
    case SQLITE_FULL:
      return Fault::DiskFull;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return Fault::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Fault::Corrupt;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
      return Fault::IO;
    default:
      return Fault::Other;
  }
}

Fault faultOfErrno(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
      return Fault::DiskFull;
    case EROFS:
    case EACCES:
    case EPERM:
      return Fault::ReadOnly;
    case EIO:
    case ENOENT:
      return Fault::IO;
    default:
      return Fault::Other;
  }
}

// PRAGMA synchronous reads 0 (OFF), 1 (NORMAL), 2 (FULL) or 3 (EXTRA).
constexpr int64_t kSynchronousFull = 2;

// Runs inside SQLite's commit, so it must not use the connection; a nonzero return would turn the
// commit into a rollback.
int commitHook(void* counter) {
  ++*static_cast<uint64_t*>(counter);
  return 0;  // let the commit go ahead
}

// SQLite measures lengths in int; everything we bind is far below, and a
// larger one fails the binding (SQLITE_TOOBIG) rather than wrapping.
int lengthOf(size_t size) {
  // Callers must test for -1 before calling SQLite, because sqlite3_bind_text takes a negative
  // length to mean "read up to the terminating zero", which a string_view need not have.
  return size > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(size);
}

}  // namespace

const std::error_category& sqliteCategory() {
  // Error categories compare by address, so faultOf() recognises SQLite errors only because all of
  // them refer to this one instance.
  static const SqliteCategory category;
  return category;
}

Fault faultOf(const base::Error& error) {
  // The category is compared before the number, since the same value differs by source: 13 is
  // SQLITE_FULL in SQLite but EACCES on Linux.
  const std::error_code code = error.code();
  if (code.category() == sqliteCategory()) return faultOfSqlite(code.value());
  if (code.category() == std::generic_category()) return faultOfErrno(code.value());
  return Fault::Other;
}

base::Error sqliteError(int code, std::string text) {
  return base::Error(std::move(text), std::error_code(code, sqliteCategory()));
}

// ---- Statement ----

void Statement::Finalize::operator()(sqlite3_stmt* statement) const {
  sqlite3_finalize(statement);
}

void Statement::noteBind(int rc) {
  // Keeps the first failure; later bindings that succeed don't clear it, only reset() does.
  if (rc != SQLITE_OK && bindError_ == 0) bindError_ = rc;
}

Statement& Statement::bindText(int index, std::string_view text) {
  return bindText(index, text, true);
}

Statement& Statement::bindTextUntilReset(int index, std::string_view text) {
  // reset() clears the bindings, so SQLite holds the pointer no longer than that.
  return bindText(index, text, false);
}

Statement& Statement::bindText(int index, std::string_view text, bool copy) {
  const int length = lengthOf(text.size());
  // SQLITE_TRANSIENT makes SQLite copy the text during the call. SQLITE_STATIC stores only the
  // pointer, so the caller's buffer must stay alive and unchanged until reset().
  noteBind(length < 0 ? SQLITE_TOOBIG
                      : sqlite3_bind_text(statement_.get(), index, text.data(), length,
                                          copy ? SQLITE_TRANSIENT : SQLITE_STATIC));
  return *this;
}

Statement& Statement::bindInt64(int index, int64_t value) {
  noteBind(sqlite3_bind_int64(statement_.get(), index, value));
  return *this;
}

Statement& Statement::bindDouble(int index, double value) {
  noteBind(sqlite3_bind_double(statement_.get(), index, value));
  return *this;
}

Statement& Statement::bindNull(int index) {
  noteBind(sqlite3_bind_null(statement_.get(), index));
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const std::byte> bytes) {
  const int length = lengthOf(bytes.size());
  // A zero-length blob still binds as a blob rather than as null.
  noteBind(length < 0 ? SQLITE_TOOBIG
                      : sqlite3_bind_blob(statement_.get(), index,
                                          bytes.empty() ? static_cast<const void*>("") : bytes.data(), length,
                                          SQLITE_TRANSIENT));
  return *this;
}

base::Result<bool> Statement::step() {
  // Refuses to execute with a parameter missing, which SQLite would otherwise treat as NULL and
  // might write to a row.
  if (bindError_ != 0) {
    return base::fail(sqliteError(bindError_, std::string("bind: ") + sqlite3_errstr(bindError_)));
  }
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The connection's message names the cause more exactly than the bare code.
  return base::fail(sqliteError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

// Steps to the end and discards any rows. It doesn't reset the statement, so call reset() before
// binding again, or SQLite rejects the binding as misuse.
base::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return base::fail(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() {
  // Its return code only repeats the failure of the last step, which step() has already reported.
  sqlite3_reset(statement_.get());
  sqlite3_clear_bindings(statement_.get());
  bindError_ = 0;
}

// Ask this before reading the column as another type, since a conversion can leave the reported
// type undefined. It tells NULL from a real 0 or empty text, which the getters return alike.
bool Statement::isNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

int64_t Statement::int64(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

double Statement::real(int column) const {
  return sqlite3_column_double(statement_.get(), column);
}

// The view points into SQLite's memory and ends with the next step, reset or finalize; copy what
// must last longer, as queryText() does.
std::string_view Statement::text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), column));
  // The length is asked after the text, as SQLite requires for a converted value.
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

std::span<const std::byte> Statement::blob(int column) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(statement_.get(), column));
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return data ? std::span<const std::byte>(data, static_cast<size_t>(size)) : std::span<const std::byte>();
}

// ---- Database ----

void Database::Close::operator()(sqlite3* db) const {
  // close_v2 waits for statements that are still alive instead of failing.
  sqlite3_close_v2(db);
}

Database::Database(sqlite3* db) : db_(db) {
  sqlite3_extended_result_codes(db, 1);
  // The hook receives the counter's own address, not that of the Database, because open() returns
  // the Database by value and its address may change.
  sqlite3_commit_hook(db, commitHook, commits_.get());
}

base::Result<Database> Database::open(const std::string& path, Mode mode) {
  // Each connection serves one thread at a time (the caller locks), so SQLite's
  // own per-connection mutex would only cost.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (mode == Mode::ReadWriteCreate) flags |= SQLITE_OPEN_CREATE;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the precise message and must be
    // closed. The error is built first, since closing frees that message; closing a null handle
    // does nothing.
    base::Error error = sqliteError(db ? sqlite3_extended_errcode(db) : rc,
                                    "open " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return base::fail(std::move(error));
  }
  return Database(db);
}

// Call it directly after the failing call, as the next call on the connection may replace the code
// and message.
base::Error Database::lastError(std::string_view what) const {
  std::string text(what);
  text += sqlite3_errmsg(db_.get());
  return sqliteError(sqlite3_extended_errcode(db_.get()), std::move(text));
}

base::Status Database::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero. It runs several statements in turn and stops at the
  // first failure; earlier ones stay in effect unless a surrounding transaction is rolled back.
  const std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return base::fail(lastError(""));
  }
  return {};
}

base::Result<Statement> Database::prepare(std::string_view sql, bool persistent) {
  const int length = lengthOf(sql.size());
  if (length < 0) return base::fail(sqliteError(SQLITE_TOOBIG, "statement too long"));
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), length, persistent ? SQLITE_PREPARE_PERSISTENT : 0,
                                    &statement, nullptr);
  if (rc != SQLITE_OK) return base::fail(lastError(""));
  // Empty or comment-only SQL compiles successfully to a null statement. Of several statements
  // only the first is compiled; the rest is ignored.
  if (!statement) return base::fail(sqliteError(SQLITE_MISUSE, "no statement in the SQL text"));
  return Statement(db_.get(), statement);
}

base::Result<std::string> Database::queryText(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return base::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  return *row ? std::string(statement->text(0)) : std::string();
}

base::Result<int64_t> Database::queryInt64(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return base::fail(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return base::fail(std::move(row.error()));
  // No row and a NULL value both give 0.
  return *row ? statement->int64(0) : 0;
}

void Database::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

int64_t Database::lastInsertRowid() const {
  return sqlite3_last_insert_rowid(db_.get());
}

int64_t Database::changes() const {
  // Counts rows changed directly by the latest INSERT, UPDATE or DELETE, leaving out those changed
  // by triggers or foreign key cascades.
  return sqlite3_changes64(db_.get());
}

bool Database::inTransaction() const {
  return sqlite3_get_autocommit(db_.get()) == 0;
}

// ---- Transaction ----

base::Result<Transaction> Transaction::begin(Database& db, Durability durability) {
  std::optional<int64_t> restore;
  if (durability == Durability::Full) {
    auto current = db.queryInt64("PRAGMA synchronous");
    if (!current) return base::fail(std::move(current.error()));
    // SQLite can't change this setting inside a transaction, so it is raised before BEGIN. NORMAL
    // (1) becomes FULL (2) and 1 is remembered; EXTRA (3) is already stricter and stays.
    if (*current < kSynchronousFull) {
      if (auto status = db.exec("PRAGMA synchronous=FULL"); !status)
        return base::fail(std::move(status.error()));
      restore = *current;
    }
  }
  Transaction transaction(db, restore);
  // IMMEDIATE takes the write lock now, so a competing writer shows up here, before any work is
  // done, rather than at the first write.
  if (auto status = db.exec("BEGIN IMMEDIATE"); !status) {
    // No transaction is open, so only the setting is put back; clearing the pointer then keeps the
    // destructor from rolling back. restoreSynchronous() needs the pointer, hence the order.
    transaction.restoreSynchronous();
    transaction.db_ = nullptr;
    return base::fail(wrap("begin: ", std::move(status.error())));
  }
  return transaction;
}

// The source loses its connection pointer, so its destructor does nothing and just one object ends
// the transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), restoreSynchronous_(other.restoreSynchronous_) {}

Transaction::~Transaction() {
  // Nothing is left to do when the rollback fails: SQLite rolls back what is
  // still open when the connection closes.
  if (db_) static_cast<void>(rollback());
}

base::Status Transaction::commit() {
  return finish(true);
}

base::Status Transaction::rollback() {
  return finish(false);
}

base::Status Transaction::finish(bool commit) {
  if (!db_) return base::fail(sqliteError(SQLITE_MISUSE, "transaction already finished"));
  Database& db = *db_;
  base::Status status = db.exec(commit ? "COMMIT" : "ROLLBACK");
  // A commit that failed on a busy lock leaves the transaction open; end it, so
  // that the connection serves the next one.
  if (!status && db.inTransaction()) static_cast<void>(db.exec("ROLLBACK"));
  // Must follow the end of the transaction, when the setting can change again, and precede
  // clearing the pointer it uses.
  restoreSynchronous();
  db_ = nullptr;
  // Reports the original failure even when the fallback rollback succeeded; the object is finished
  // either way, and a retry needs a new transaction.
  if (!status) return base::fail(wrap(commit ? "commit: " : "rollback: ", std::move(status.error())));
  return status;
}

void Transaction::restoreSynchronous() {
  if (!restoreSynchronous_) return;
  // Failing to lower it again only costs speed.
  static_cast<void>(db_->exec("PRAGMA synchronous=" + std::to_string(*restoreSynchronous_)));
}

}  // namespace kestrune::journal
