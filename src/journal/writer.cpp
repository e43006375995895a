#include "journal/writer.h"

#include <algorithm>
#include <span>

#include "journal/columns.h"
#include "journal/limits.h"

namespace kestrune::journal {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kDay{86400};

}  // namespace

Writer::Writer(Settings settings, base::Result<Opened> opened) : settings_(std::move(settings)) {
  adopt(std::move(opened));
  retryAt_ = indexAt_ = retentionAt_ = steady_clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The jthread asks the thread to stop and joins it; run() writes what is queued first.
Writer::~Writer() = default;

void Writer::record(Record record) {
  clip(record);
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    // What the thread took and has not committed yet counts too: the bound is on memory.
    if (held_.load() >= limits::kQueueCapacity) {
      dropped_.fetch_add(1);
      return;
    }
    held_.fetch_add(1);
    if (queue_.empty()) firstQueuedAt_ = steady_clock::now();
    queue_.push_back(std::move(record));
    ++accepted_;
    // The thread needs to hear of the first record (its batch time starts) and
    // of a full batch; the others it finds when it wakes.
    signal = queue_.size() == 1 || queue_.size() == limits::kMaxBatchRecords;
    if (signal) ++signals_;
  }
  if (signal) wake_.notify_one();
}

bool Writer::admits() {
  if (held_.load(std::memory_order_relaxed) < limits::kQueueCapacity) return true;
  dropped_.fetch_add(1);
  return false;
}

std::optional<int64_t> Writer::reserveEntryId() {
  int64_t id = nextEntryId_.load();
  do {
    if (id == 0) return std::nullopt;
  } while (!nextEntryId_.compare_exchange_weak(id, id + 1));
  return id;
}

base::Status Writer::flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = accepted_;
  const uint64_t ticket = ++flushRequested_;
  ++signals_;
  wake_.notify_one();
  done_.wait(lock, [&] { return flushServed_ >= ticket; });
  if (committed_ >= target) return {};
  return base::fail("journal: " + (error_.empty() ? std::string("records not written") : error_));
}

std::string Writer::status() const {
  std::lock_guard lock(mu_);
  return error_.empty() ? "ok" : "error: " + error_;
}

uint64_t Writer::takeDropped() {
  const uint64_t total = dropped_.load();
  return total - droppedReported_.exchange(total);
}

void Writer::run(std::stop_token stop) {
  const Retention bounds = retention();
  const bool retains = bounds.keepSince || bounds.maxEntries;
  for (;;) {
    std::unique_lock lock(mu_);
    sleep(lock, stop, retains);
    const bool stopping = stop.stop_requested();
    const bool flushing = flushRequested_ > flushServed_;
    const uint64_t ticket = flushRequested_;
    const uint64_t target = accepted_;
    const bool urgent = stopping || flushing;
    const SteadyTime now = steady_clock::now();
    // Behind, the thread indexes or deletes before it takes more (a flush waits for
    // that too): the queue may fill meanwhile. Stopping, it only writes what waits.
    if (stopping || failing_ || !behind(now)) takeBatch(urgent, now);
    lock.unlock();

    // A failing journal is tried again when its retry is due, or at once when
    // someone waits for it; a healthy one writes every batch it has taken.
    const bool retryDue = urgent || now >= retryAt_;
    const bool attempt = taken_.empty() ? failing_ && retryDue : !failing_ || retryDue;
    if (attempt) {
      if (ensureOpen() && (taken_.empty() || writeBatch())) {
        succeeded();
      } else {
        retryAt_ = now + limits::kRetryInterval;
      }
    } else if (!failing_ && !stopping) {
      // Nothing was due to be written: the time is the index's and retention's.
      idleStep(now, retains);
    }

    lock.lock();
    const bool settled = committed_ >= target || (attempt && failing_);
    if (flushing && settled) {
      flushServed_ = ticket;
      done_.notify_all();
    }
    if (stopping && settled) return;
  }
}

void Writer::sleep(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool retains) {
  for (;;) {
    if (stop.stop_requested() || flushRequested_ > flushServed_) return;
    if (!failing_ && (!taken_.empty() || queue_.size() >= limits::kMaxBatchRecords)) return;
    // The next deadline: a retry, or the batch time of the oldest queued record
    // and the next step of indexing or retention.
    std::optional<SteadyTime> deadline;
    const auto earliest = [&](SteadyTime t) { deadline = std::min(deadline.value_or(t), t); };
    if (failing_) {
      deadline = retryAt_;
    } else {
      if (indexPending_) earliest(indexAt_);
      if (retains) earliest(retentionAt_);
      if (!queue_.empty()) earliest(firstQueuedAt_ + limits::kBatchInterval);
    }
    if (deadline && steady_clock::now() >= *deadline) return;
    const uint64_t seen = signals_;
    const auto signalled = [&] { return signals_ != seen; };
    if (deadline) {
      wake_.wait_until(lock, stop, *deadline, signalled);
    } else {
      wake_.wait(lock, stop, signalled);
    }
  }
}

bool Writer::batchDue(bool urgent, SteadyTime now) const {
  if (queue_.empty()) return false;
  if (failing_) return urgent || now >= retryAt_;
  return urgent || queue_.size() >= limits::kMaxBatchRecords ||
         now >= firstQueuedAt_ + limits::kBatchInterval;
}

void Writer::takeBatch(bool urgent, SteadyTime now) {
  if (!taken_.empty() || !batchDue(urgent, now)) return;
  // One swap, so that the callers never wait while records move; the vector the
  // callers get back keeps the room it had.
  taken_.swap(queue_);
  takenDone_ = 0;
}

bool Writer::ensureOpen() {
  if (!db_) adopt(openJournal(settings_.path, settings_.clock));
  return db_.has_value();
}

void Writer::adopt(base::Result<Opened> opened) {
  if (!opened) {
    failed(opened.error());
    return;
  }
  if (opened->movedAside) {
    log("journal: " + opened->movedAside->reason + "; moved the file aside as " + opened->movedAside->path +
        " and started a fresh journal");
  }
  db_ = std::move(opened->db);
  auto rows = RowWriter::prepare(*db_);
  if (!rows) {
    failed(rows.error());
    close();
    return;
  }
  auto next = rows->nextEntryId();
  auto backlog = rows->backlog();
  if (!next || !backlog) {
    failed(!next ? next.error() : backlog.error());
    close();
    return;
  }
  checkpointer_.emplace(*db_, settings_.path);
  entries_ = backlog->entries;
  unindexed_ = backlog->unindexed;
  prunedSeen_ = 0;
  rows_ = std::move(*rows);
  // Ids handed out before stay valid: the counter only ever grows.
  int64_t id = nextEntryId_.load();
  while (id < *next && !nextEntryId_.compare_exchange_weak(id, *next)) {
  }
  indexPending_ = true;
  countCommits();
  // Queries still read the file this connection replaced, if it was replaced.
  if (settings_.reopened) settings_.reopened();
}

void Writer::close() {
  if (!db_) return;
  closedCommits_ += db_->commits();
  checkpointer_.reset();
  rows_.reset();
  db_.reset();
}

bool Writer::writeBatch() {
  const size_t end = std::min(taken_.size(), takenDone_ + limits::kMaxBatchRecords);
  const std::span<Record> batch(taken_.begin() + static_cast<ptrdiff_t>(takenDone_),
                                taken_.begin() + static_cast<ptrdiff_t>(end));
  // Every entry written through this thread has its id from the one counter, so
  // that a plain entry never takes an id that is reserved but not yet written.
  for (Record& record : batch) {
    if (Entry* entry = std::get_if<Entry>(&record)) {
      record = NumberedEntry{.id = *reserveEntryId(), .entry = std::move(*entry)};
    }
  }
  base::Status status = rows_->write(batch);
  countCommits();
  if (!status) {
    failed(wrap("write: ", std::move(status.error())));
    // A damaged file is checked (and moved aside) when it is opened again.
    if (faultOf(status.error()) == Fault::Corrupt) close();
    return false;
  }
  const auto entries =
      std::ranges::count_if(batch, [](const Record& r) { return std::holds_alternative<NumberedEntry>(r); });
  entries_ += entries;
  unindexed_ += entries;
  indexPending_ = true;
  // Past the bound, retention need not wait for its next look.
  if (settings_.maxEntries > 0 && entries_ > settings_.maxEntries) {
    retentionAt_ = std::min(retentionAt_, steady_clock::now());
  }
  takenDone_ = end;
  const size_t written = batch.size();
  if (takenDone_ == taken_.size()) {
    taken_.clear();
    takenDone_ = 0;
  }
  std::lock_guard lock(mu_);
  committed_ += written;
  held_.fetch_sub(written);
  return true;
}

bool Writer::indexBehind(SteadyTime now) const {
  return indexPending_ && now >= indexAt_ && unindexed_ > limits::kMaxUnindexedEntries;
}

bool Writer::pruneBehind(SteadyTime now) const {
  const int64_t over = std::min(settings_.maxEntries / 2, limits::kMaxEntriesOverBound);
  return settings_.maxEntries > 0 && now >= retentionAt_ && entries_ > settings_.maxEntries + over;
}

void Writer::idleStep(SteadyTime now, bool retains) {
  const bool index = indexPending_ && now >= indexAt_;
  const bool prune = retains && now >= retentionAt_;
  // Taking turns when both are due: under a long load neither may wait for the other
  // to finish, or the journal would outgrow its bound while the index catches up.
  if (index && (!prune || !indexedLast_)) {
    indexStep(now);
    indexedLast_ = true;
  } else if (prune) {
    pruneStep(now);
    indexedLast_ = false;
  }
}

void Writer::indexStep(SteadyTime now) {
  auto indexed = rows_->indexText(limits::kIndexStepEntries);
  countCommits();
  // A failed step is tried again soon; should writing fail too, the status tells.
  if (!indexed) {
    indexAt_ = now + limits::kRetryInterval;
  } else {
    indexPending_ = *indexed == limits::kIndexStepEntries;
    unindexed_ = indexPending_ ? std::max<int64_t>(0, unindexed_ - *indexed) : 0;
  }
}

void Writer::pruneStep(SteadyTime now) {
  auto deleted =
      rows_->prune(retention(), pruneBehind(now) ? limits::kCatchUpPruneRows : limits::kPruneBatchRows);
  countCommits();
  entries_ -= rows_->entriesPruned() - prunedSeen_;
  prunedSeen_ = rows_->entriesPruned();
  // A failed step is tried again soon; should writing fail too, the status tells.
  if (!deleted) {
    retentionAt_ = now + limits::kRetryInterval;
  } else {
    retentionAt_ = *deleted > 0 ? now : now + limits::kRetentionInterval;
    // Nothing left to delete: the entries are within their bound.
    if (*deleted == 0 && settings_.maxEntries > 0) entries_ = std::min(entries_, settings_.maxEntries);
  }
}

void Writer::succeeded() {
  if (!failing_) return;
  failing_ = false;
  {
    std::lock_guard lock(mu_);
    error_.clear();
  }
  log("journal: writing again");
}

void Writer::failed(const base::Error& error) {
  const bool wasFailing = std::exchange(failing_, true);
  {
    std::lock_guard lock(mu_);
    error_ = error.text();
  }
  if (!wasFailing) log("journal: " + error.text() + "; deliveries go on without being recorded");
}

void Writer::countCommits() {
  transactions_.store(closedCommits_ + (db_ ? db_->commits() : 0));
}

void Writer::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

Retention Writer::retention() const {
  Retention r;
  if (settings_.retentionDays > 0) r.keepSince = minus(settings_.clock(), settings_.retentionDays * kDay);
  if (settings_.maxEntries > 0) r.maxEntries = settings_.maxEntries;
  r.keysSince = minus(settings_.clock(), limits::kMaxKeyAge);
  return r;
}

}  // namespace kestrune::journal
