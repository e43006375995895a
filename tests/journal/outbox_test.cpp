#include "journal/outbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/fixtures.h"
#include "journal/journal.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

using namespace fixtures;
using kestrune::testing::TempDir;
using kestrune::testing::Tmpfs;

base::Instant secondsAfter(int64_t seconds) {
  return {.seconds = kNow.seconds + seconds, .nanos = 0};
}

// A message of `n` alarms; the first one was tried once and failed with 503.
QueuedMessage messageOf(int n, std::string title = "Brand") {
  QueuedMessage m{.queuedAt = kNow,
                  .source = "webhook",
                  .channel = "leitstelle",
                  .title = std::move(title),
                  .nextAttemptAt = secondsAfter(5)};
  for (int i = 0; i < n; ++i) {
    m.deliveries.push_back({.mappingId = "m" + std::to_string(i),
                            .mappingName = "Regel " + std::to_string(i),
                            .kind = DeliveryKind::Alarm,
                            .path = "/api/v2/alarms",
                            .body = R"({"title":"Brand )" + std::to_string(i) + R"("})",
                            .attempted = i == 0,
                            .lastStatus = i == 0 ? 503 : 0,
                            .lastError = i == 0 ? "Divera247 API HTTP 503: busy" : ""});
  }
  return m;
}

std::vector<std::string> mappingsOf(const std::vector<Waiting>& waiting) {
  std::vector<std::string> out;
  for (const Waiting& w : waiting) out.push_back(w.mappingId);
  return out;
}

struct OutboxTest : ::testing::Test {
  TempDir dir;
  std::string path = dir.file("journal.db");
  Outbox outbox{path, [] { return kNow; }};

  std::vector<Waiting> dueAt(int64_t seconds, std::vector<int64_t> skip = {}) {
    auto due = outbox.due(secondsAfter(seconds), 100, skip);
    EXPECT_TRUE(due) << due.error().text();
    return due ? *due : std::vector<Waiting>{};
  }
};

TEST_F(OutboxTest, QueuedDeliveriesComeDueInMappingOrderOneAtATime) {
  auto first = outbox.enqueue(messageOf(3));
  auto second = outbox.enqueue(messageOf(1, "Wasser"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);

  EXPECT_TRUE(dueAt(4).empty()) << "nothing is due before its time";
  auto due = dueAt(5);
  ASSERT_EQ(mappingsOf(due), (std::vector<std::string>{"m0", "m0"})) << "only the first of each message";
  const Waiting& w = due[0];
  EXPECT_EQ(w.messageId, *first);
  EXPECT_EQ(w.title, "Brand");
  EXPECT_EQ(w.body, R"({"title":"Brand 0"})");
  EXPECT_EQ(w.path, "/api/v2/alarms");
  EXPECT_EQ(w.attempts, 1);
  EXPECT_EQ(w.lastStatus, 503);
  EXPECT_EQ(w.lastError, "Divera247 API HTTP 503: busy");

  // One in flight is skipped, and its successors wait for it.
  EXPECT_EQ(mappingsOf(dueAt(5, {w.id})), (std::vector<std::string>{"m0"}));
  EXPECT_EQ(outbox.nextDue({}).value(), secondsAfter(5));

  ASSERT_TRUE(outbox.attempted(w.id, 0, "connection refused", secondsAfter(15)));
  EXPECT_EQ(mappingsOf(dueAt(10)), (std::vector<std::string>{"m0"})) << "the other message's";
  ASSERT_TRUE(outbox.finish(due[1].id, Finish::Done, secondsAfter(10), true, 200));
  EXPECT_EQ(outbox.nextDue({}).value(), secondsAfter(15));

  auto done = outbox.finish(w.id, Finish::Done, secondsAfter(15), true, 200);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->found);
  EXPECT_FALSE(done->settled) << "two deliveries of the message still wait";
  EXPECT_EQ(mappingsOf(dueAt(15)), (std::vector<std::string>{"m1"}));
}

TEST_F(OutboxTest, AMessageSettlesWhenNothingOfItWaits) {
  struct Case {
    const char* name;
    std::vector<Finish> ends;
    Outcome settled;
  };
  const Case cases[] = {
      {"all done", {Finish::Done, Finish::Done}, Outcome::Delivered},
      {"first done, second expired", {Finish::Done, Finish::Expired}, Outcome::Partial},
      {"failed and discarded", {Finish::Failed, Finish::Discarded}, Outcome::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(outbox.enqueue(messageOf(2)));
    std::optional<Outcome> settled;
    for (Finish end : c.ends) {
      auto due = dueAt(5);
      ASSERT_EQ(due.size(), 1u);
      auto finished = outbox.finish(due[0].id, end, secondsAfter(5));
      ASSERT_TRUE(finished) << finished.error().text();
      settled = finished->settled;
    }
    EXPECT_EQ(settled, c.settled);
  }
  auto again = outbox.finish(1, Finish::Done, secondsAfter(6));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->found) << "a finished delivery stays finished";
}

TEST_F(OutboxTest, SendNowBringsADeliveryAndThoseBeforeItForward) {
  ASSERT_TRUE(outbox.enqueue(messageOf(2)));
  auto listed = outbox.waiting(10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_TRUE((*listed)[0].body.empty()) << "the page's list carries no bodies";

  ASSERT_TRUE(outbox.sendNow((*listed)[1].id, secondsAfter(1)).value());
  EXPECT_EQ(mappingsOf(dueAt(1)), (std::vector<std::string>{"m0"})) << "still in mapping order";
  EXPECT_FALSE(outbox.sendNow(999, kNow).value());
}

TEST_F(OutboxTest, SummaryCountsWaitingAndRecentlyExpiredAndPruneKeepsWhatWaits) {
  ASSERT_TRUE(outbox.enqueue(messageOf(1)));
  auto later = messageOf(2);
  later.queuedAt = secondsAfter(60);
  ASSERT_TRUE(outbox.enqueue(later));
  const auto expired = dueAt(5).at(0);
  ASSERT_TRUE(outbox.finish(expired.id, Finish::Expired, secondsAfter(100)));

  auto summary = outbox.summary(secondsAfter(50));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->waiting, 2);
  EXPECT_EQ(summary->oldestQueuedAt, secondsAfter(60));
  EXPECT_EQ(summary->expiredRecently, 1);
  EXPECT_EQ(outbox.summary(secondsAfter(101)).value().expiredRecently, 0);

  EXPECT_EQ(outbox.prune(secondsAfter(3600)).value(), 1) << "only the finished message goes";
  EXPECT_EQ(outbox.summary(kNow).value().waiting, 2);
}

TEST_F(OutboxTest, AttemptsJoinTheEntryThatQueuedThemAndSettleIt) {
  auto journal = Journal::open(path, {}, {.clock = [] { return kNow; }});
  ASSERT_TRUE(journal);
  const int64_t message = outbox.enqueue(messageOf(1)).value();
  Entry entry = typicalEntry(1);
  entry.outcome = Outcome::Queued;
  entry.outboxMessage = message;
  (*journal)->record(entry);
  Delivery attempt = entry.deliveries[0];
  attempt.status = 200;
  (*journal)->record(Attempt{.outboxMessage = message, .delivery = attempt, .settled = Outcome::Delivered});
  // An attempt whose entry is gone is not kept.
  (*journal)->record(Attempt{.outboxMessage = message + 1, .delivery = attempt});
  ASSERT_TRUE((*journal)->flush());

  auto page = (*journal)->list({});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 1u);
  const Entry& stored = page->entries[0].entry;
  EXPECT_EQ(stored.outboxMessage, message);
  EXPECT_EQ(stored.outcome, Outcome::Delivered);
  ASSERT_EQ(stored.deliveries.size(), 2u);
  EXPECT_EQ(stored.deliveries[1].status, 200);
}

TEST_F(OutboxTest, CallersQueuingAtOnceEachGetTheirOwnMessage) {
  constexpr int kThreads = 16, kEach = 20;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = outbox.enqueue(messageOf(2, "T" + std::to_string(t)));
        ASSERT_TRUE(id) << id.error().text();
        ids[t].push_back(*id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - started;
  std::set<int64_t> distinct;
  for (const auto& of : ids) distinct.insert(of.begin(), of.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(outbox.waitingCount(), 2 * kThreads * kEach);
  EXPECT_EQ(outbox.summary(kNow).value().waiting, 2 * kThreads * kEach);
  // Each message's deliveries stay together and in order.
  const std::vector<Waiting> all = outbox.waiting(1000).value();
  for (const Waiting& w : all) {
    EXPECT_EQ(w.mappingId, "m" + std::to_string((w.id - 1) % 2)) << w.id;
  }
  std::printf("[figure] %d messages queued durably by %d callers at once in %lld ms\n", kThreads * kEach,
              kThreads,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(OutboxFaults, QueuingOnAFullDiskFailsAndKeepsNothing) {
  Tmpfs tmpfs(256 << 10);
  MOUNT_OR_SKIP(tmpfs);
  Outbox outbox(tmpfs.file("journal.db"), [] { return kNow; });
  QueuedMessage big = messageOf(1);
  big.deliveries[0].body = std::string(64 << 10, 'x');
  base::Status failure;
  for (int i = 0; i < 64 && failure; ++i) {
    auto queued = outbox.enqueue(big);
    if (!queued) failure = base::fail(std::move(queued.error()));
  }
  ASSERT_FALSE(failure) << "the disk never filled";
  EXPECT_EQ(faultOf(failure.error()), Fault::DiskFull) << failure.error().text();
  EXPECT_NE(failure.error().text().find("outbox: "), std::string::npos) << failure.error().text();
  const auto waiting = outbox.summary(kNow);
  ASSERT_TRUE(waiting) << waiting.error().text();
  auto listed = outbox.waiting(1000).value();
  EXPECT_EQ(waiting->waiting, std::ssize(listed));
  for (const Waiting& w : listed) EXPECT_EQ(w.mappingId, "m0") << "no half-queued message";
}

}  // namespace
}  // namespace kestrune::journal
