// A thin RAII layer over SQLite's C API: connections, prepared statements that
// take bound parameters only, and transaction guards. Errors carry SQLite's
// message and its extended result code, so that a full disk, a read-only file
// and a corrupt database can be told apart (faultOf) without reading texts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kestrune::journal {

// The category of SQLite's (extended) result codes inside base::Error.
const std::error_category& sqliteCategory();

// What a failure means for the one who keeps the database, from the code
// carried along the error's chain (SQLite's, or errno's for our own file calls).
enum class Fault {
  Other,     // no storage fault: a misuse, a busy database, out of memory, no code
  DiskFull,  // SQLITE_FULL, ENOSPC, EDQUOT
  ReadOnly,  // SQLITE_READONLY, SQLITE_PERM, SQLITE_AUTH, EROFS, EACCES, EPERM
  Corrupt,   // SQLITE_CORRUPT, SQLITE_NOTADB, a failed integrity or schema check
  IO,        // SQLITE_IOERR, SQLITE_CANTOPEN, EIO, ENOENT
};
Fault faultOf(const base::Error& error);

// An error of SQLite result code `code` (an extended code is fine) with `text`.
base::Error sqliteError(int code, std::string text);

class Database;

// A prepared statement. Parameters are numbered from 1 as in SQLite; a binding
// that fails is reported by the next step(). Text and blob parameters are copied.
class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  // Binds a copy of `text`.
  Statement& bindText(int index, std::string_view text);
  // Binds `text` itself, without a copy: it must stay valid until reset().
  Statement& bindTextUntilReset(int index, std::string_view text);
  Statement& bindInt64(int index, int64_t value);
  Statement& bindDouble(int index, double value);
  Statement& bindNull(int index);
  Statement& bindBlob(int index, std::span<const std::byte> bytes);

  // Runs to the next row: true when a row is there to read, false when done.
  base::Result<bool> step();
  // Steps until done, for statements that return no rows.
  base::Status run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // Columns of the current row, numbered from 0; text and blob views stay valid
  // until the next step(), reset() or destruction.
  bool isNull(int column) const;
  int64_t int64(int column) const;
  double real(int column) const;
  std::string_view text(int column) const;
  std::span<const std::byte> blob(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  void noteBind(int rc);
  Statement& bindText(int index, std::string_view text, bool copy);

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  int bindError_ = 0;  // first failed binding's result code since the last reset
};

// One connection. Not shared between threads without a lock of the caller's.
class Database {
 public:
  enum class Mode { ReadWrite, ReadWriteCreate };

  // Opens `path` (":memory:" for a private in-memory database).
  static base::Result<Database> open(const std::string& path, Mode mode);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;

  // Runs SQL text of one or more statements without parameters (schema, pragmas).
  base::Status exec(std::string_view sql);
  // Prepares one statement; `persistent` for statements kept for the connection's lifetime.
  base::Result<Statement> prepare(std::string_view sql, bool persistent = false);
  // The first column of the first row of `sql`, which takes no parameters, as text.
  base::Result<std::string> queryText(std::string_view sql);
  base::Result<int64_t> queryInt64(std::string_view sql);

  void setBusyTimeout(std::chrono::milliseconds timeout);
  int64_t lastInsertRowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // Whether a transaction is open on this connection.
  bool inTransaction() const;
  // Commits made through this connection since it was opened.
  uint64_t commits() const { return *commits_; }
  // The connection itself, for the few SQLite calls this layer does not wrap
  // (defining SQL functions); it stays owned by the Database.
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  explicit Database(sqlite3* db);
  base::Error lastError(std::string_view what) const;

  std::unique_ptr<sqlite3, Close> db_;
  // Behind a pointer so that SQLite's commit hook keeps its address when the Database moves.
  std::unique_ptr<uint64_t> commits_ = std::make_unique<uint64_t>(0);

  friend class Statement;
};

// An open transaction, rolled back unless committed. A Full one runs with
// synchronous=FULL, so that its commit is on disk before commit() returns even
// on a connection that otherwise syncs less.
class Transaction {
 public:
  enum class Durability { Normal, Full };

  // Begins an IMMEDIATE transaction, which takes the write lock at once.
  static base::Result<Transaction> begin(Database& db, Durability durability = Durability::Normal);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Status commit();
  // Undoes everything since begin; the guard is finished afterwards either way.
  base::Status rollback();

 private:
  Transaction(Database& db, std::optional<int64_t> restoreSynchronous)
      : db_(&db), restoreSynchronous_(restoreSynchronous) {}
  base::Status finish(bool commit);
  void restoreSynchronous();

  Database* db_;  // nullptr once finished
  std::optional<int64_t> restoreSynchronous_;
};

}  // namespace kestrune::journal
