// Writing records into the journal's tables, filling the text index behind
// them, and deleting rows past their retention, on the writer's connection
// with statements prepared once.
// Internal to journal: the Journal's writer thread is its one user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "journal/limits.h"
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
  RowWriter(RowWriter&&) noexcept;
  RowWriter& operator=(RowWriter&&) noexcept;
  ~RowWriter();

  // Writes `records` in one transaction: all of them, or none when it fails.
  // Numbered entries keep their ids; the others are numbered above every id the
  // table ever had. New entries wait for indexText(), unless their id lies below
  // what the text index already covers, where they are indexed at once.
  base::Status write(std::span<const Record> records);

  // Adds up to `maxEntries` of the entries not yet in the text index to it, oldest
  // first, in one transaction; returns how many, 0 once every entry is indexed.
  base::Result<int64_t> indexText(int64_t maxEntries);

  // The smallest id that no entry ever had, in this file.
  base::Result<int64_t> nextEntryId();

  // The entries in the file, and those of them that wait for the text index.
  struct Backlog {
    int64_t entries = 0;
    int64_t unindexed = 0;
  };
  base::Result<Backlog> backlog();

  // Deletes at most `maxRows` rows of one kind past `retention` in one transaction
  // (an entry's deliveries and body go with it); returns how many it deleted, 0 once
  // nothing is left to delete.
  base::Result<int64_t> prune(const Retention& retention, int64_t maxRows = limits::kPruneBatchRows);
  // Entries (not other rows) that prune() deleted since the RowWriter was prepared.
  int64_t entriesPruned() const { return entriesPruned_; }

 private:
  struct Statements;
  RowWriter(Database& db, std::unique_ptr<Statements> statements);

  base::Status insert(const Entry& entry, std::optional<int64_t> id);
  base::Status insert(const Refused& refused);
  base::Status insert(const AdminEvent& event);
  base::Status insert(const KeySent& key);
  base::Status insert(const KeyAlarm& alarm);
  base::Status insert(const Attempt& attempt);
  // Binds the columns of a deliveries row after its entry (parameters 2 to 15).
  static void bindDelivery(Statement& statement, const Delivery& d);
  // The entries step of prune(), inside its transaction: how many entries it deleted.
  base::Result<int64_t> pruneEntries(const Retention& retention, int64_t maxRows);
  base::Result<int64_t> indexedThrough();

  Database* db_;
  std::unique_ptr<Statements> s_;
  int64_t batchIndexedThrough_ = 0;  // what the text index covered when the running write() began
  int64_t entriesPruned_ = 0;
};

}  // namespace kestrune::journal
