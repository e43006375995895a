#include "gateway/outbox_worker.h"

#include <algorithm>
#include <random>
#include <string>

#include "gateway/delivery_record.h"
#include "gateway/limits.h"
#include "gateway/rule_decision.h"
#include "json/parse.h"

namespace kestrune::gateway {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How long from `now` until `at`, never negative.
milliseconds until(base::Instant at, base::Instant now) {
  return std::max(std::chrono::duration_cast<milliseconds>(base::between(now, at)), milliseconds(0));
}

std::string describe(const journal::Waiting& w) {
  return "delivery " + std::to_string(w.id) + " (mapping " + w.mappingId + ", message " +
         std::to_string(w.messageId) + ")";
}

}  // namespace

divera::Result ClientResender::resend(std::stop_token stop, std::string_view path,
                                      std::string_view body) const {
  // Integers stay integers, so that the body goes out as it was first written.
  auto value = json::detail::parseText(body, false, json::detail::Numbers::Exact);
  if (!value)
    return divera::Result{.response = {}, .error = base::wrap("queued body: ", std::move(value.error()))};
  return client_->Request(std::move(stop), "POST", path, {}, std::move(*value));
}

milliseconds retryDelay(int64_t failedAttempts, std::optional<std::chrono::seconds> retryAfter,
                        double jitter) {
  if (retryAfter) return std::clamp<milliseconds>(*retryAfter, milliseconds(0), limits::kMaxRetryAfter);
  milliseconds delay = limits::kFirstRetryDelay;
  for (int64_t n = 1; n < failedAttempts && delay < limits::kMaxRetryDelay; ++n) delay *= 2;
  delay = std::min(delay, limits::kMaxRetryDelay);
  // Shortened rather than lengthened, so that the cap holds; spread, so that
  // deliveries that failed together do not all come back together.
  const double cut = std::clamp(jitter, 0.0, 1.0) * limits::kRetryJitter;
  return milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * (1.0 - cut)));
}

std::optional<std::chrono::seconds> retryAfterOf(const divera::Result& sent) {
  const int64_t status = sent.response.StatusCode;
  if (status != 429 && status != 503) return std::nullopt;
  return sent.response.RetryAfter;
}

double drawJitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

bool worthRetrying(const divera::Result& sent) {
  if (sent.ok()) return false;
  if (divera::transient(sent)) return true;
  switch (sent.error->kind()) {
    case base::ErrorKind::Unauthenticated:   // a missing or refused access key
    case base::ErrorKind::PermissionDenied:  // a key without the right
    case base::ErrorKind::NotFound:          // a wrong base URL
    case base::ErrorKind::Cancelled:         // stopped by the shutdown: sent after the next start
      return true;
    case base::ErrorKind::InvalidInput:  // no usable URL in the settings, or a 4xx for the body
      return sent.response.StatusCode == 0;
    default:
      return false;
  }
}

OutboxWorker::OutboxWorker(Settings settings) : settings_(std::move(settings)) {
  const size_t n = std::max<size_t>(settings_.concurrency, 1);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
}

OutboxWorker::~OutboxWorker() {
  stop();
}

void OutboxWorker::wake() {
  {
    std::lock_guard lock(mu_);
    ++signals_;
  }
  wake_.notify_all();
}

void OutboxWorker::stop(milliseconds grace) {
  {
    std::unique_lock lock(mu_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    ++signals_;
    wake_.notify_all();
    if (!idle_.wait_for(lock, grace, [&] { return inFlight_.empty(); })) cancel_.request_stop();
  }
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

size_t OutboxWorker::inFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_.size();
}

void OutboxWorker::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<journal::Waiting> next = claim();
    if (!next) return;
    attempt(*next);
    {
      std::lock_guard lock(mu_);
      std::erase(inFlight_, next->id);
      // The message's next delivery may be due now.
      ++signals_;
    }
    idle_.notify_all();
    wake_.notify_all();
  }
}

std::optional<journal::Waiting> OutboxWorker::claim() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return std::nullopt;
    const uint64_t seen = signals_;
    milliseconds wait = limits::kOutboxIdlePoll;
    if (settings_.divera().DryRun) {
      // Nothing is sent while the service runs dry; the deliveries wait for real mode.
      wait = limits::kOutboxDryRunPoll;
    } else {
      const base::Instant now = settings_.clock();
      pruneWhenDue(now);
      auto due = settings_.outbox->due(now, 1, inFlight_);
      if (due && !due->empty()) {
        inFlight_.push_back(due->front().id);
        return std::move(due->front());
      }
      auto next = due ? settings_.outbox->nextDue(inFlight_) : base::fail(std::move(due.error()));
      // Said once when reading fails and once when it works again, not by every thread each time.
      if (!next) {
        if (!std::exchange(unreadable_, true)) log("outbox: " + next.error().text());
        wait = limits::kOutboxFaultPoll;
      } else {
        if (std::exchange(unreadable_, false)) log("outbox: readable again");
        if (*next) wait = std::min(wait, until(**next, now));
      }
    }
    wake_.wait_for(lock, wait, [&] { return signals_ != seen || stopping_; });
  }
}

void OutboxWorker::pruneWhenDue(base::Instant now) {
  const auto steadyNow = steady_clock::now();
  if (steadyNow < pruneAt_) return;
  pruneAt_ = steadyNow + limits::kOutboxPruneInterval;
  const base::Instant before = base::plus(now, -limits::kOutboxKeepFinished);
  // A batch at a time, few enough to hold up the other threads only briefly.
  for (int batch = 0; batch < limits::kOutboxPruneBatches; ++batch) {
    auto deleted = settings_.outbox->prune(before);
    if (!deleted || *deleted == 0) return;
  }
}

base::Instant OutboxWorker::windowEnd(const journal::Waiting& waiting) const {
  const int64_t minutes = settings_.divera().RetryMinutes;
  return base::plus(waiting.queuedAt, std::chrono::minutes(std::max<int64_t>(minutes, 0)));
}

void OutboxWorker::attempt(const journal::Waiting& waiting) {
  if (settings_.clock() >= windowEnd(waiting)) {
    expire(waiting, "the retry window passed before it could be sent again", std::nullopt);
    return;
  }
  const auto started = steady_clock::now();
  divera::Result sent = settings_.resender->resend(cancel_.get_token(), waiting.path, waiting.body);
  // Dry run came on since the claim: nothing went out, and the delivery waits on unchanged.
  if (sent.dryRun) return;
  attempts_.fetch_add(1);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(steady_clock::now() - started);
  journal::Delivery record = attemptRecord(waiting, sent, took);
  if (!sent.ok()) {
    failed(waiting, sent, std::move(record));
    return;
  }
  auto finished = settings_.outbox->finish(waiting.id, journal::Finish::Done, settings_.clock(), true,
                                           sent.response.StatusCode);
  // Divera has it; should marking it fail, it is sent once more after its delay
  // rather than lost, which is the outbox's promise.
  if (!finished)
    log("outbox: " + describe(waiting) + " was delivered but not marked: " + finished.error().text());
  settle(waiting, sent, record);
  delivered_.fetch_add(1);
  noteAttempt(waiting, std::move(record), finished ? finished->settled : std::nullopt);
}

void OutboxWorker::failed(const journal::Waiting& waiting, const divera::Result& sent,
                          journal::Delivery record) {
  if (!worthRetrying(sent)) {
    auto finished = settings_.outbox->finish(waiting.id, journal::Finish::Failed, settings_.clock(), true,
                                             sent.response.StatusCode, sent.error->text());
    if (!finished) log("outbox: " + finished.error().text());
    log("outbox: " + describe(waiting) + " refused, not sent again: " + sent.error->text());
    settle(waiting, sent, record);
    noteAttempt(waiting, std::move(record), finished ? finished->settled : std::nullopt);
    return;
  }
  const base::Instant now = settings_.clock();
  const base::Instant end = windowEnd(waiting);
  // An attempt cut short by the shutdown is due again at the next start.
  const bool cancelled = sent.error->kind() == base::ErrorKind::Cancelled;
  const base::Instant next =
      cancelled ? now
                : base::plus(now, retryDelay(waiting.attempts + 1, retryAfterOf(sent), settings_.jitter()));
  if (now >= end) {
    settle(waiting, sent, record);
    expire(waiting, sent.error->text(), std::move(record));
    return;
  }
  // Not past the window's end, so that a delivery due after it expires on time.
  auto status = settings_.outbox->attempted(waiting.id, sent.response.StatusCode, sent.error->text(),
                                            std::min(next, end));
  if (!status) log("outbox: " + status.error().text());
  noteAttempt(waiting, std::move(record), std::nullopt);
}

void OutboxWorker::expire(const journal::Waiting& waiting, std::string_view why,
                          std::optional<journal::Delivery> record) {
  const bool attempted = record.has_value();
  auto finished =
      settings_.outbox->finish(waiting.id, journal::Finish::Expired, settings_.clock(), attempted,
                               record ? record->status : 0, record ? record->error : std::string());
  if (!finished) {
    log("outbox: " + finished.error().text());
    return;
  }
  if (!finished->found) return;
  expired_.fetch_add(1);
  log("outbox: " + describe(waiting) + " expired after " +
      std::to_string(waiting.attempts + (attempted ? 1 : 0)) + " attempts: " + std::string(why));
  if (record) {
    noteAttempt(waiting, std::move(*record), finished->settled);
  } else if (finished->settled) {
    // Nothing was sent, but the entry learns how its message ended.
    noteAttempt(waiting, std::nullopt, finished->settled);
  }
}

void OutboxWorker::settle(const journal::Waiting& waiting, const divera::Result& sent,
                          const journal::Delivery& record) const {
  if (!settings_.memory) return;
  const journal::RuleNote& rule = waiting.rule;
  const Decision decision{.way = rule.alarmId ? Way::Close : Way::Create,
                          .key = rule.key,
                          .admission = {.at = rule.markedAt, .previous = rule.previousMark},
                          .alarmId = rule.alarmId};
  gateway::settle(*settings_.memory, waiting.mappingId, decision, record, sent);
}

void OutboxWorker::noteAttempt(const journal::Waiting& waiting, std::optional<journal::Delivery> record,
                               std::optional<journal::Outcome> settled) {
  if (!settings_.journal) return;
  settings_.journal->record(journal::Attempt{
      .outboxMessage = waiting.messageId, .delivery = std::move(record), .settled = settled});
}

void OutboxWorker::log(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

}  // namespace kestrune::gateway
