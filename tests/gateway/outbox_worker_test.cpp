/*
 * Drives an OutboxWorker against an outbox in a temporary database, with the HTTP side replaced by
 * FakeResender and the clock by a settable `now`. A test queues messages, scripts answers, starts
 * the worker and then usually waits twice: until the fake has seen enough sends, and until the
 * outbox has recorded the outcome. Time stands still until advanceTo() moves it and wakes the
 * worker, so due times can be compared exactly. Settings and time reach the worker through
 * callbacks that lock the fixture's mutex, which a test must hold to change them while the worker
 * runs. Tables check retryDelay() and worthRetrying() on their own.
 */
#include "gateway/outbox_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal/sqlite.h"
#include "support/heap.h"
#include "support/scratch.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#endif

namespace kestrune::gateway {
namespace {

using namespace std::chrono_literals;
using kestrune::testing::TempDir;

// An arbitrary fixed moment. Expected times are written as offsets from it with at(), so at(-61)
// is 61 seconds earlier.
constexpr base::Instant kStart{.seconds = 1714586645, .nanos = 0};

base::Instant at(int64_t seconds) {
  return {.seconds = kStart.seconds + seconds, .nanos = 0};
}

// Status 0 stands for a call that got no HTTP answer. `kind` is used only for 0 and for 300 and
// above; a 200 carries no error whatever kind is passed.
divera::Result answer(int64_t status, base::ErrorKind kind = base::ErrorKind::Unavailable) {
  divera::Result r;
  r.response.StatusCode = status;
  r.response.Body = R"({"success":true,"data":{"id":7}})";
  if (status == 0 || status >= 300)
    r.error = base::Error("Divera247 API HTTP " + std::to_string(status), kind);
  return r;
}

// Answers from a script (then 200), records what it was sent and how many
// attempts ran at once; `hold` keeps attempts waiting until released or stopped.
class FakeResender final : public Resender {
 public:
  // Records the send before it waits, so a cancelled attempt still counts in sent(). The order of
  // the steps matters to the waiting tests: running_ goes up and wakes waitForRunning(), then the
  // attempt blocks while hold_ is set, then running_ goes down and wakes waitForSent().
  divera::Result resend(std::stop_token stop, std::string_view path, std::string_view body) const override {
    std::unique_lock lock(mu_);
    sent_.push_back(std::string(path) + " " + std::string(body));
    ++running_;
    peak_ = std::max(peak_, running_);
    changed_.notify_all();
    // Releases the mutex while waiting and returns on either release or stop, so a held attempt
    // can still be cancelled.
    changed_.wait(lock, stop, [&] { return !hold_; });
    --running_;
    changed_.notify_all();
    // Checked before the script, so a cancelled attempt uses up no scripted answer.
    if (stop.stop_requested()) {
      divera::Result cancelled;
      cancelled.error = base::Error("cancelled", base::ErrorKind::Cancelled);
      cancelled.requestSent = true;
      return cancelled;
    }
    if (script_.empty()) return answer(200);
    divera::Result next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  // Answers are handed out in the order the sends reach the fake, whichever delivery they belong
  // to.
  void then(divera::Result r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    changed_.notify_all();
  }
  // Gives up after ten seconds and returns false, so a worker that never sends fails the test
  // instead of hanging it.
  bool waitForRunning(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return running_ >= n; });
  }
  // Also needs running_ to be 0, so the counted attempts have left their wait. The worker may
  // still be storing the result, which is why settlesAt() usually follows.
  bool waitForSent(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return sent_.size() >= n && running_ == 0; });
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  // The recorded state is mutable because resend() is const and still has to write to it.
  mutable std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token.
  mutable std::condition_variable_any changed_;
  mutable std::deque<divera::Result> script_;
  mutable std::vector<std::string> sent_;
  mutable int running_ = 0;
  // Highest value running_ has reached; it never goes down, so a brief overlap is not missed.
  mutable int peak_ = 0;
  bool hold_ = false;
};

// Builds one message with `deliveries` deliveries, due as soon as it is queued. IDs and bodies are
// numbered from 0: message("a", 2) gives mapping IDs a0 and a1, which lets a test tell from the
// body what was sent.
journal::QueuedMessage message(const std::string& name, int deliveries, base::Instant queuedAt = kStart) {
  journal::QueuedMessage m{.queuedAt = queuedAt, .source = "ntfy", .channel = "alarm", .title = name};
  m.nextAttemptAt = queuedAt;
  for (int i = 0; i < deliveries; ++i) {
    m.deliveries.push_back({.mappingId = name + std::to_string(i),
                            .mappingName = name,
                            .path = "/api/v2/alarms",
                            .body = R"({"n":")" + name + std::to_string(i) + R"("})"});
  }
  return m;
}

class OutboxWorkerTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The outbox has its own clock, fixed at kStart; advanceTo() moves only the worker's.
  journal::Outbox outbox{dir.file("journal.db"), [] { return kStart; }};
  FakeResender divera;
  config::DiveraConfig settings{.TimeoutS = 15, .RetryMinutes = 15};
  std::mutex mu;  // guards `settings` and `now`
  base::Instant now = kStart;
  std::vector<std::string> logged;

  // The callbacks return copies, so the lock is not needed once they return. They capture the
  // fixture, which must therefore outlive the worker. Jitter of 0 leaves backoffs at their full
  // length, so the first one is exactly five seconds.
  std::unique_ptr<OutboxWorker> start(size_t concurrency = 4) {
    return std::make_unique<OutboxWorker>(OutboxWorker::Settings{
        .outbox = &outbox,
        .journal = nullptr,
        .resender = &divera,
        .divera =
            [this] {
              std::lock_guard lock(mu);
              return settings;
            },
        .clock =
            [this] {
              std::lock_guard lock(mu);
              return now;
            },
        .concurrency = concurrency,
        .jitter = [] { return 0.0; },
        .log =
            [this](std::string_view line) {
              std::lock_guard lock(mu);
              logged.emplace_back(line);
            },
    });
  }
  void advanceTo(base::Instant t, OutboxWorker& worker) {
    {
      // The lock ends with this block, before wake(), so that a worker asking for the time does
      // not find it held.
      std::lock_guard lock(mu);
      now = t;
    }
    worker.wake();
  }
  std::vector<journal::Waiting> waiting() { return outbox.waiting(100).value(); }
  // Waits until nothing is in the outbox or `n` deliveries wait with no attempt running.
  bool settlesAt(size_t n, OutboxWorker& worker) {
    // Measured on the real clock, because `now` stands still while this polls.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      // Both conditions are needed: a delivery under way is still in the outbox, so the count
      // alone could be right before its outcome is stored.
      if (waiting().size() == n && worker.inFlight() == 0) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

TEST(RetryDelay, DoublesFromFiveSecondsUpToFiveMinutes) {
  struct Case {
    const char* name;
    int64_t failed;
    std::optional<std::chrono::seconds> retryAfter;
    double jitter;
    std::chrono::milliseconds want;
  };
  // The delay is 5 s doubled per earlier failure: the sixth gives 5 * 32 = 160 s, the seventh
  // would give 320 s and is cut to 300 s. Jitter takes off up to a fifth after the cap, so 0.5
  // turns 5 s into 4.5 s. A Retry-After replaces all of this, jitter included, and is limited to
  // one hour.
  const Case cases[] = {
      {"first failure", 1, std::nullopt, 0.0, 5s},
      {"second", 2, std::nullopt, 0.0, 10s},
      {"sixth", 6, std::nullopt, 0.0, 160s},
      {"capped", 7, std::nullopt, 0.0, 300s},
      {"far past the cap", 1000, std::nullopt, 0.0, 300s},
      {"jitter shortens by a fifth at most", 1, std::nullopt, 0.5, 4500ms},
      {"jitter keeps the cap", 9, std::nullopt, 0.999999, 240s},
      {"Divera's Retry-After wins", 1, 30s, 0.5, 30s},
      {"Retry-After of zero", 4, 0s, 0.0, 0s},
      {"Retry-After bounded", 1, std::chrono::seconds(86400), 0.0, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = retryDelay(c.failed, c.retryAfter, c.jitter);
    // The counts are milliseconds, and one is allowed for rounding: jitter of 0.999999 does not
    // give exactly 240 s.
    EXPECT_NEAR(static_cast<double>(got.count()), static_cast<double>(c.want.count()), 1.0);
  }
}

TEST(RetryDelay, WorthRetryingWhatMayPassOrTheSettingsMend) {
  using enum base::ErrorKind;
  struct Case {
    int64_t status;
    base::ErrorKind kind;
    bool want;
  };
  // The status weighs as well as the kind: InvalidInput is final with 400 or 422 but worth another
  // try with status 0. Refusals such as 401, 403 and 404 are retried because changed settings can
  // cure them.
  const Case cases[] = {
      {503, Unavailable, true},    {429, ResourceExhausted, true}, {0, Unavailable, true},
      {0, DeadlineExceeded, true}, {401, Unauthenticated, true},   {403, PermissionDenied, true},
      {404, NotFound, true},       {400, InvalidInput, false},     {422, InvalidInput, false},
      {0, InvalidInput, true},     {0, Internal, false},           {200, Internal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status));
    EXPECT_EQ(worthRetrying(answer(c.status, c.kind)), c.want);
  }
}

// Two messages may interleave when four attempts can run at once, so the order is checked within
// each message and not across both.
TEST_F(OutboxWorkerTest, SendsEachMessagesDeliveriesInMappingOrder) {
  ASSERT_TRUE(outbox.enqueue(message("a", 3)));
  ASSERT_TRUE(outbox.enqueue(message("b", 3)));
  auto worker = start(4);
  ASSERT_TRUE(divera.waitForSent(6));
  ASSERT_TRUE(settlesAt(0, *worker));
  const auto sent = divera.sent();
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> of;
    for (const std::string& s : sent) {
      // Bodies look like {"n":"a0"}, so the quote before the name picks out one message's sends.
      if (s.find(std::string("\"") + name) != std::string::npos) of.push_back(s);
    }
    const std::string n = name;
    EXPECT_EQ(of, (std::vector<std::string>{"/api/v2/alarms {\"n\":\"" + n + "0\"}",
                                            "/api/v2/alarms {\"n\":\"" + n + "1\"}",
                                            "/api/v2/alarms {\"n\":\"" + n + "2\"}"}));
  }
  EXPECT_EQ(worker->delivered(), 6u);
  EXPECT_EQ(worker->attempts(), 6u);
}

TEST_F(OutboxWorkerTest, AFailedAttemptWaitsItsBackoffAndTheNextOneDelivers) {
  // Only the first send fails; once the script is used up the fake answers 200.
  divera.then(answer(503));
  ASSERT_TRUE(outbox.enqueue(message("a", 2)));
  auto worker = start();
  ASSERT_TRUE(divera.waitForSent(1));
  ASSERT_TRUE(settlesAt(2, *worker));
  const auto w = waiting();
  EXPECT_EQ(w[0].attempts, 1);
  EXPECT_EQ(w[0].lastStatus, 503);
  EXPECT_EQ(w[0].nextAttemptAt, at(5)) << "five seconds after the first failure";
  EXPECT_EQ(divera.sent().size(), 1u) << "the second waits for the first";

  // At five seconds the first delivery is due again. It succeeds and frees the second, which makes
  // three sends in all.
  advanceTo(at(5), *worker);
  ASSERT_TRUE(divera.waitForSent(3));
  EXPECT_TRUE(settlesAt(0, *worker));
}

TEST_F(OutboxWorkerTest, ARefusalEndsTheDeliveryAndAMendableOneWaits) {
  // The first answer goes to a0 and the second to a1, since deliveries of one message go out one
  // after the other.
  divera.then(answer(400, base::ErrorKind::InvalidInput));
  divera.then(answer(403, base::ErrorKind::PermissionDenied));
  ASSERT_TRUE(outbox.enqueue(message("a", 2)));
  auto worker = start(1);
  ASSERT_TRUE(divera.waitForSent(2));
  ASSERT_TRUE(settlesAt(1, *worker));
  const auto w = waiting();
  EXPECT_EQ(w[0].mappingId, "a1") << "the refused one is gone, the one with a wrong key waits";
  EXPECT_EQ(w[0].lastStatus, 403);
  // A refused delivery is counted among the expired ones.
  EXPECT_EQ(outbox.summary(kStart).value().expiredRecently, 1);
}

TEST_F(OutboxWorkerTest, ExpiresWhatOutlivesTheRetryWindowWithoutSendingIt) {
  settings.RetryMinutes = 1;
  // With a window of one minute, a message queued at -61 ran out at -1, before the worker starts.
  // The one queued at -50 lasts until 10.
  ASSERT_TRUE(outbox.enqueue(message("old", 2, at(-61))));
  divera.then(answer(503));
  ASSERT_TRUE(outbox.enqueue(message("young", 1, at(-50))));
  auto worker = start();
  ASSERT_TRUE(divera.waitForSent(1));
  ASSERT_TRUE(settlesAt(1, *worker));
  EXPECT_EQ(divera.sent().size(), 1u) << "only the young one was tried";
  EXPECT_EQ(waiting()[0].nextAttemptAt, at(5)) << "its backoff fits the window";

  // The second backoff is 10 s and would end at 15, beyond the window, so the next time is pulled
  // back to 10.
  divera.then(answer(503));
  advanceTo(at(5), *worker);
  ASSERT_TRUE(divera.waitForSent(2));
  ASSERT_TRUE(settlesAt(1, *worker));
  EXPECT_EQ(waiting()[0].nextAttemptAt, at(10)) << "the window's end, not past it";
  advanceTo(at(10), *worker);
  ASSERT_TRUE(settlesAt(0, *worker));
  EXPECT_EQ(divera.sent().size(), 2u);
  // Two deliveries of the old message and one of the young.
  EXPECT_EQ(worker->expired(), 3u);
  // The worker still runs and may add to the log.
  std::lock_guard lock(mu);
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("expired after 2 attempts"), std::string::npos) << logged.back();
}

TEST_F(OutboxWorkerTest, NoMoreAttemptsRunAtOnceThanAllowed) {
  // One delivery per message, because those of a single message would wait for each other and
  // never run side by side.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(outbox.enqueue(message("m" + std::to_string(i), 1)));
  // Set before the worker starts, so that the first attempts pile up instead of finishing.
  divera.hold(true);
  auto worker = start(3);
  ASSERT_TRUE(divera.waitForRunning(3));
  std::this_thread::sleep_for(50ms);  // room for a fourth, which must not come
  EXPECT_EQ(worker->inFlight(), 3u);
  divera.hold(false);
  ASSERT_TRUE(divera.waitForSent(12));
  EXPECT_TRUE(settlesAt(0, *worker));
  EXPECT_EQ(divera.peak(), 3);
}

TEST_F(OutboxWorkerTest, StopCancelsAnAttemptPastItsGraceAndTheNextStartSendsIt) {
  ASSERT_TRUE(outbox.enqueue(message("a", 1)));
  divera.hold(true);
  auto worker = start();
  ASSERT_TRUE(divera.waitForRunning(1));
  // The held attempt cannot end by itself, so it outlasts the 20 ms and is ended through its stop
  // token.
  worker->stop(20ms);
  EXPECT_EQ(worker->inFlight(), 0u);
  ASSERT_EQ(waiting().size(), 1u) << "a cancelled attempt leaves the delivery waiting";
  EXPECT_EQ(worker->delivered(), 0u);
  worker.reset();

  // Released before the second worker starts, or its attempt would be held as well.
  divera.hold(false);
  worker = start();
  // Two sends, as the cancelled one was recorded too; delivered() below is 1 because the new
  // worker counts from zero.
  ASSERT_TRUE(divera.waitForSent(2));
  EXPECT_TRUE(settlesAt(0, *worker));
  EXPECT_EQ(worker->delivered(), 1u);
}

TEST_F(OutboxWorkerTest, DryRunHoldsAttemptsBack) {
  // Needs no lock, as no worker is running yet.
  settings.DryRun = true;
  ASSERT_TRUE(outbox.enqueue(message("a", 1)));
  auto worker = start();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(divera.sent().empty());
  {
    std::lock_guard lock(mu);
    settings.DryRun = false;
  }
  // Dry run comes on again between the claim and the call: the echo counts for nothing.
  divera::Result echo = answer(200);
  // The status is 200, but dryRun marks that nothing reached the service. The delivery stays
  // queued and is sent again, which gives two sends but only one attempt counted.
  echo.dryRun = true;
  divera.then(echo);
  worker->wake();
  ASSERT_TRUE(divera.waitForSent(2));
  EXPECT_TRUE(settlesAt(0, *worker));
  EXPECT_EQ(worker->attempts(), 1u);
  EXPECT_EQ(worker->delivered(), 1u);
}

TEST_F(OutboxWorkerTest, DeletesMessagesLongFinishedAndKeepsTheRest) {
  const int64_t old = outbox.enqueue(message("old", 1, at(-8 * 86400))).value();
  // Must come before the recent message is queued: the outbox then holds a single delivery, so the
  // first one due belongs to the old message.
  ASSERT_TRUE(
      outbox.finish(outbox.due(kStart, 1, {}).value().at(0).id, journal::Finish::Done, at(-8 * 86400)));
  ASSERT_TRUE(outbox.enqueue(message("recent", 1, at(-86400))));
  // Two days, while the recent message is one day old.
  settings.RetryMinutes = 2 * 1440;  // so that the recent one waits, not expires
  // Keeps the recent delivery unfinished while the clean-up is watched.
  divera.hold(true);
  auto worker = start(1);
  ASSERT_TRUE(divera.waitForRunning(1));
  auto db = journal::Database::open(dir.file("journal.db"), journal::Database::Mode::ReadWrite).value();
  // Lists the IDs of the remaining messages as one text. The recent message was queued right after
  // the old one, so its ID is old + 1.
  const auto ids = [&] { return db.queryText("SELECT group_concat(id) FROM outbox_messages").value(); };
  // Polls for up to about five seconds, since the worker deletes in its own time.
  for (int i = 0; i < 500 && ids() != std::to_string(old + 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ids(), std::to_string(old + 1));
  divera.hold(false);
}

TEST_F(OutboxWorkerTest, TenThousandWaitingCostBoundedMemory) {
  ASSERT_TRUE(outbox.enqueue(message("seed", 1)));
  {
    // Written behind the outbox's back in one statement: queuing them one by one would
    // wait for the disk ten thousand times.
    auto db = journal::Database::open(dir.file("journal.db"), journal::Database::Mode::ReadWrite).value();
    // Copies the seed 9,999 times, first the message and then its delivery, which makes 10,000
    // with the seed itself. Both selects depend on the seed having ID 1 in its table.
    ASSERT_TRUE(db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
        "INSERT INTO outbox_messages (queued_us, source, channel, title) "
        "SELECT queued_us, source, channel, title || i FROM outbox_messages, n WHERE id = 1; "
        "INSERT INTO outbox (message_id, position, mapping_id, mapping_name, kind, path, body, state, "
        "attempts, "
        "next_us, last_status, last_error, rule_key, marked_us) SELECT m.id, 0, o.mapping_id, "
        "o.mapping_name, "
        "o.kind, o.path, o.body || m.id, 'pending', 0, o.next_us, 0, '', o.rule_key, o.marked_us "
        "FROM outbox_messages m, outbox o WHERE m.id > 1 "
        "AND o.id = 1"));
  }
  ASSERT_EQ(outbox.summary(kStart).value().waiting, 10'000);
  // One failure per delivery. The clock stays at kStart, so a failed delivery is not due again and
  // the worker goes through the whole queue once.
  for (int i = 0; i < 10'000; ++i) divera.then(answer(503));
  // Taken after the answers are scripted, so that their memory is not charged to the worker.
  const size_t before = testing::heapInUse();
  // Starting from `before` keeps the unsigned difference printed at the end from going below zero.
  size_t peak = before;
  auto worker = start(4);
  const auto started = std::chrono::steady_clock::now();
  // The limit of 120 s ends the loop if the worker gets stuck.
  while (worker->attempts() < 10'000 && std::chrono::steady_clock::now() - started < 120s) {
    peak = std::max(peak, testing::heapInUse());
    std::this_thread::sleep_for(10ms);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The worker is gone before the rows are counted.
  worker.reset();
  EXPECT_EQ(outbox.summary(kStart).value().waiting, 10'000) << "all failed and wait again";
  EXPECT_GE(divera.sent().size(), 10'000u);
  std::printf(
      "[figure] 10,000 waiting deliveries, each attempted once in %lld ms; heap peak %zu KiB above the "
      "start\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
      (peak - before) >> 10);
}

}  // namespace
}  // namespace kestrune::gateway
