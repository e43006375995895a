#include "journal/writer.h"

#include <algorithm>

#include "journal/columns.h"
#include "journal/limits.h"

namespace kestrune::journal {
namespace {

using std::chrono::steady_clock;

constexpr std::chrono::seconds kDay{86400};

}  // namespace

Writer::Writer(Settings settings, base::Result<Opened> opened) : settings_(std::move(settings)) {
  adopt(std::move(opened));
  retryAt_ = retentionAt_ = steady_clock::now();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The jthread asks the thread to stop and joins it; run() writes what is queued first.
Writer::~Writer() = default;

void Writer::record(Record record) {
  clip(record);
  bool signal = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= limits::kQueueCapacity) {
      dropped_.fetch_add(1);
      return;
    }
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
    takeBatch(urgent, now);
    lock.unlock();

    // A failing journal is tried again when its retry is due, or at once when
    // someone waits for it; a healthy one writes every batch it has taken.
    const bool retryDue = urgent || now >= retryAt_;
    const bool attempt = pending_.empty() ? failing_ && retryDue : !failing_ || retryDue;
    if (attempt) {
      if (ensureOpen() && (pending_.empty() || writePending())) {
        succeeded();
      } else {
        retryAt_ = now + limits::kRetryInterval;
      }
    } else if (!failing_ && retains && now >= retentionAt_) {
      pruneStep(now);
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
    if (!failing_ && queue_.size() >= limits::kMaxBatchRecords) return;
    // The next deadline: a retry, or the batch time of the oldest queued record
    // and the next retention step.
    std::optional<SteadyTime> deadline;
    if (failing_) {
      deadline = retryAt_;
    } else {
      if (retains) deadline = retentionAt_;
      if (!queue_.empty()) {
        deadline = std::min(deadline.value_or(SteadyTime::max()), firstQueuedAt_ + limits::kBatchInterval);
      }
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

void Writer::takeBatch(bool urgent, SteadyTime now) {
  if (!pending_.empty() || queue_.empty()) return;
  const bool due = failing_ ? urgent || now >= retryAt_
                            : urgent || queue_.size() >= limits::kMaxBatchRecords ||
                                  now >= firstQueuedAt_ + limits::kBatchInterval;
  if (!due) return;
  const size_t n = std::min(queue_.size(), limits::kMaxBatchRecords);
  pending_.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.begin() + n));
  queue_.erase(queue_.begin(), queue_.begin() + n);
  pendingEnd_ = committed_ + n;
  // Those left came later than the first; they get a batch time of their own.
  firstQueuedAt_ = now;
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
  rows_ = std::move(*rows);
  countCommits();
  // Queries still read the file this connection replaced, if it was replaced.
  if (settings_.reopened) settings_.reopened();
}

void Writer::close() {
  if (!db_) return;
  closedCommits_ += db_->commits();
  rows_.reset();
  db_.reset();
}

bool Writer::writePending() {
  base::Status status = rows_->write(pending_);
  countCommits();
  if (!status) {
    failed(wrap("write: ", std::move(status.error())));
    // A damaged file is checked (and moved aside) when it is opened again.
    if (faultOf(status.error()) == Fault::Corrupt) close();
    return false;
  }
  pending_.clear();
  std::lock_guard lock(mu_);
  committed_ = pendingEnd_;
  return true;
}

void Writer::pruneStep(SteadyTime now) {
  auto deleted = rows_->prune(retention());
  countCommits();
  // A failed step is tried again soon; should writing fail too, the status tells.
  if (!deleted) {
    retentionAt_ = now + limits::kRetryInterval;
  } else {
    retentionAt_ = *deleted > 0 ? now : now + limits::kRetentionInterval;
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
