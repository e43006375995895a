// Writing records into the journal's tables and deleting rows past their
// retention, on the writer's connection with statements prepared once.
// Internal to journal: the Journal's writer thread is its one user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "journal/records.h"
#include "journal/sqlite.h"

namespace kestrune::journal {

// What outlives its welcome: rows older than `keepSince`, and entries and admin
// events beyond the newest `maxEntries` of each. Absent members set no bound.
struct Retention {
  std::optional<base::Instant> keepSince;
  std::optional<int64_t> maxEntries;
  // Repeat marks and open alarms older than this; they are kept by their own bound, since
  // a mapping may suppress repeats for longer than entries are kept.
  std::optional<base::Instant> keysSince{};
};

class RowWriter {
 public:
  // Prepares the statements on `db`, which must outlive the RowWriter.
  static base::Result<RowWriter> prepare(Database& db);

  // Writes `records` in one transaction: all of them, or none when it fails.
  base::Status write(std::span<const Record> records);

  // Deletes at most limits::kPruneBatchRows rows of one kind past `retention`
  // in one transaction (an entry's deliveries and body go with it); returns how
  // many it deleted, 0 once nothing is left to delete.
  base::Result<int64_t> prune(const Retention& retention);

 private:
  struct KeyStatements {
    Statement sent, forget, alarm, close;
  };
  // One statement per kind of row written, prepared once for the connection.
  struct Statements {
    Statement entry;
    Statement raw;
    Statement delivery;
    Statement attempt;
    Statement settle;
    Statement refused;
    Statement adminEvent;
    Statement lastEntryId;
    Statement indexText;
    KeyStatements keys;
  };

  RowWriter(Database& db, Statements statements, std::vector<Statement> pruneSteps)
      : db_(&db), s_(std::move(statements)), pruneSteps_(std::move(pruneSteps)) {}

  base::Status insert(const Entry& entry);
  base::Status insert(const Refused& refused);
  base::Status insert(const AdminEvent& event);
  base::Status insert(const Attempt& attempt);
  base::Status insert(const KeySent& key);
  base::Status insert(const KeyAlarm& alarm);
  // Binds the columns of a deliveries row after its entry (parameters 2 to 15).
  static void bindDelivery(Statement& statement, const Delivery& d);

  Database* db_;
  Statements s_;
  std::vector<Statement> pruneSteps_;  // one per kind of row and bound, in rows.cpp's order
};

}  // namespace kestrune::journal
