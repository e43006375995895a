// The delivery journal: every accepted message with the Divera requests made
// for it, refused senders and administrators' actions, kept in one SQLite file
// for a bounded time. Recording never blocks, delays or fails the caller; a
// journal that cannot write says so in status() and catches up by itself.
// Queries run on a connection of their own. Records: journal/records.h;
// filters and answers: journal/queries.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "journal/queries.h"
#include "journal/records.h"

namespace kestrune::journal {

class Writer;

struct Options {
  bool enabled = true;           // false: no file is opened, nothing is kept
  int64_t retentionDays = 30;    // entries older than this are deleted; 0: kept whatever their age
  int64_t maxEntries = 100'000;  // the oldest entries beyond this many are deleted; 0: no bound
};

// What the journal needs from its surroundings.
struct Hooks {
  // The time that retention, the statistics and the names of moved-aside files go by.
  base::Clock clock = base::now;
  // Lines worth logging (a corrupt file moved aside, writing failed or works again);
  // called from the journal's own thread.
  std::function<void(std::string_view)> log{};
};

class Journal {
 public:
  // Opens the journal at `path` (a missing file is created with mode 0600) and
  // starts its writer. Fails only for a database of a newer version, which is left
  // untouched; a file that cannot be opened or written yet makes status() an
  // error, and a corrupt one is moved aside (reported through hooks.log).
  static base::Result<std::unique_ptr<Journal>> open(std::string path, Options options, Hooks hooks = {});

  // Commits what is queued (one attempt) and stops the writer.
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Queues `record` and returns at once; when the queue is full the record is
  // dropped and counted. Texts are cut to the journal's limits here. A plain
  // Entry gets its id when it is written; a NumberedEntry keeps the one reserved.
  void record(Record record);

  // True when record() would queue a record now. False while disabled, or when the
  // queue is full: the record the caller then need not build counts as dropped.
  bool admits();

  // The id for an entry about to be recorded as a NumberedEntry, handed out at once:
  // increasing, above every id the file ever held and every one handed out since the
  // journal was opened. An id whose entry is never recorded (or dropped) is a gap. Nothing while disabled or
  // until the file could be read once (an entry recorded plain then is numbered when written).
  std::optional<int64_t> reserveEntryId();

  // Waits until everything recorded before the call is committed (a writer behind
  // with its index or retention catches up first), or until an attempt to write it
  // failed, whose error is returned then.
  base::Status flush();

  // False when opened with enabled = false: records are dropped uncounted, queries fail.
  bool enabled() const { return writer_ != nullptr; }
  // "ok", "disabled", or "error: <text>" while the file cannot be opened or written.
  std::string status() const;
  // Records dropped for want of room, in all and since the last takeDropped().
  uint64_t dropped() const;
  uint64_t takeDropped();
  // Transactions the writer committed; batching shows in it.
  uint64_t transactions() const;

  // Queries, safe from any thread; they fail while the journal is disabled.
  base::Result<Page> list(const Filter& filter) const;
  base::Result<std::optional<StoredEntry>> entry(int64_t id) const;
  base::Result<Stats> stats() const;
  // What the rules for repeating senders remembered; empty while disabled, since then
  // nothing was kept.
  base::Result<Remembered> remembered() const;

 private:
  Journal(base::Clock clock, std::unique_ptr<Reader> reader, std::unique_ptr<Writer> writer);

  base::Clock clock_;
  // Before the writer, which tells it when the file was replaced.
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Writer> writer_;
};

}  // namespace kestrune::journal
