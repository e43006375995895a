// The writer thread behind the Journal: records wait in a bounded queue and
// are committed in batches; when no batch is due, the thread fills the text
// index behind them and deletes rows past their retention, in small steps. It
// also hands out entry ids. A database that cannot be opened or written never
// reaches the callers: it shows in status() until writing works again, which
// the thread keeps trying. Internal to journal; Journal is its face.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "journal/checkpointer.h"
#include "journal/records.h"
#include "journal/rows.h"
#include "journal/schema.h"

namespace kestrune::journal {

class Writer {
 public:
  struct Settings {
    std::string path;
    int64_t retentionDays = 0;  // 0 or less: no bound by age
    int64_t maxEntries = 0;     // 0 or less: no bound by count
    base::Clock clock;
    std::function<void(std::string_view)> log;  // called from the writer thread
    std::function<void()> reopened;             // the file at path was replaced by a fresh one
  };

  // Starts the thread on `opened`, the database as the caller opened it (or why it
  // could not); the thread opens it anew while it is an error.
  Writer(Settings settings, base::Result<Opened> opened);
  // Writes what is queued (one attempt) and stops the thread.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `record` without waiting; drops and counts it when the queue is full.
  // A plain Entry is numbered when it is written.
  void record(Record record);
  // True when a record would be queued now; false, when it would be dropped, counts
  // the record as dropped, so that the caller need not build it.
  bool admits();
  // A fresh entry id, above every id of the file and every one handed out before;
  // nothing until the file could be read once.
  std::optional<int64_t> reserveEntryId();
  // Waits until every record queued before the call is committed, or until an
  // attempt to write them failed; the failure is returned then.
  base::Status flush();
  // "ok", or "error: <text>" while the database cannot be opened or written.
  std::string status() const;
  uint64_t dropped() const { return dropped_.load(); }
  // Records dropped since the last call.
  uint64_t takeDropped();
  // SQLite commits made by the thread: batches, retention steps and migrations.
  uint64_t transactions() const { return transactions_.load(); }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  void run(std::stop_token stop);
  // With mu_ held: returns when there is something to do (a flush, a stop, a
  // batch to write) or the next deadline has come.
  void sleep(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool retains);
  // With mu_ held: whether the queued records are to be written now.
  bool batchDue(bool urgent, SteadyTime now) const;
  // Opens the database when it is not open; false when that failed.
  bool ensureOpen();
  void adopt(base::Result<Opened> opened);
  void close();
  // With mu_ held: takes the queue into taken_ when it is time to write it.
  void takeBatch(bool urgent, SteadyTime now);
  // Commits the next batch of taken_; false when that failed.
  bool writeBatch();
  // Whether more was left for later than limits allow, so that the thread catches up
  // before it writes the next batch: with the index, with retention, with either.
  bool indexBehind(SteadyTime now) const;
  bool pruneBehind(SteadyTime now) const;
  bool behind(SteadyTime now) const { return indexBehind(now) || pruneBehind(now); }
  // Work for the time no batch is due: a step of indexing, else one of retention.
  void idleStep(SteadyTime now, bool retains);
  void indexStep(SteadyTime now);
  void pruneStep(SteadyTime now);
  // Publish whether the last attempt to open or write worked: clear or set the error.
  void succeeded();
  void failed(const base::Error& error);
  void countCommits();
  void log(const std::string& line) const;
  Retention retention() const;

  const Settings settings_;

  // Shared with the callers, under mu_.
  mutable std::mutex mu_;
  std::condition_variable_any wake_;  // the thread waits on it
  std::condition_variable done_;      // flush() waits on it
  std::vector<Record> queue_;
  SteadyTime firstQueuedAt_{};  // when the oldest queued record came
  uint64_t accepted_ = 0;       // sequence number of the last record queued
  uint64_t committed_ = 0;      // every record up to this number is committed
  uint64_t flushRequested_ = 0;
  uint64_t flushServed_ = 0;
  uint64_t signals_ = 0;  // bumped for each event the thread must hear of
  std::string error_;     // empty while healthy

  // Records queued or taken from the queue and not yet committed; changed under mu_.
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> droppedReported_{0};
  std::atomic<uint64_t> transactions_{0};
  std::atomic<int64_t> nextEntryId_{0};  // 0 until the file was read

  // The thread's own.
  std::optional<Database> db_;
  std::optional<RowWriter> rows_;
  std::optional<Checkpointer> checkpointer_;  // while db_ is open
  uint64_t closedCommits_ = 0;                // commits of connections closed before db_
  // Taken from the queue in one swap, committed in batches from `takenDone_` on.
  std::vector<Record> taken_;
  size_t takenDone_ = 0;
  bool failing_ = false;
  bool indexPending_ = false;  // entries may wait for the text index
  bool indexedLast_ = false;   // the last idle step indexed rather than deleted
  // What was left for later, kept along from what the file held when it was opened.
  int64_t entries_ = 0;
  int64_t unindexed_ = 0;
  int64_t prunedSeen_ = 0;  // rows_->entriesPruned() when entries_ last took it in
  SteadyTime retryAt_{};
  SteadyTime indexAt_{};
  SteadyTime retentionAt_{};

  std::jthread thread_;  // last, so that it starts after and stops before the members it uses
};

}  // namespace kestrune::journal
