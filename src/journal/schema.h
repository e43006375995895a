// The journal's database file: created with permission 0600, opened in WAL
// mode with the connection settings every user of it shares, its schema
// brought up to date by numbered migrations, and a corrupt file moved aside
// for a fresh one. What the tables hold is written in rows.cpp and queries.cpp.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "journal/sqlite.h"

namespace kestrune::journal {

// One step of the schema's history: run in a transaction of its own that also
// sets PRAGMA user_version to `version`.
struct Migration {
  int version;
  std::string_view sql;
};

// The journal's migrations, oldest first, numbered 1, 2, ...
std::span<const Migration> migrations();

// Runs the steps of `steps` that are newer than the database's user_version,
// in order; a database whose version is newer than the last step is refused
// (isNewerSchema) and left as it is.
base::Status migrate(Database& db, std::span<const Migration> steps);

// True for the error of a database written by a newer version of the program.
bool isNewerSchema(const base::Error& error);

// A corrupt file that was moved away before a fresh journal was started.
struct MovedAside {
  std::string path;    // where it is now
  std::string reason;  // what was wrong with it
};

struct Opened {
  Database db;
  std::optional<MovedAside> movedAside;
};

// Opens the journal at `path` for writing, creating the file (mode 0600) when it
// is missing, and migrates it. A file that is no database, fails SQLite's quick
// check or holds another schema is moved aside as "<path>.corrupt-<UTC time by
// clock>" with its -wal and -shm files, and a fresh journal takes its place.
// The connection runs synchronous=NORMAL (see schema.cpp); a transaction that
// must be on disk at its commit asks for Transaction::Durability::Full.
base::Result<Opened> openJournal(const std::string& path, const base::Clock& clock);

// Opens an existing journal for queries only; it never writes.
base::Result<Database> openForReading(const std::string& path);

}  // namespace kestrune::journal
