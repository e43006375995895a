/*
 * Drives RuleMemory with a hand-moved clock to pin down when a mapping may send: a repeat window
 * per mapping and key, and a cap per mapping over a sliding hour. admit decides and marks in one
 * step, release takes a mark back after a failed send, and peek answers without marking. The
 * memory also tracks open alarms per key, starts from what the journal remembered and passes
 * changes to a persist callback.
 */
#include "gateway/rule_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrune::gateway {
namespace {

// A clock the test moves by hand.
struct TestClock {
  std::atomic<int64_t> seconds{1'714'586'645};
  // The returned clock captures this, so the TestClock must outlive the memory that uses it; the
  // tests declare it first for that reason.
  base::Clock clock() {
    return [this] { return base::Instant{.seconds = seconds.load(), .nanos = 0}; };
  }
};

// Zero switches a limit off: rule(600, 0) has a ten-minute window and no cap, rule(0, 10) a cap
// and no window.
config::Mapping rule(int64_t repeatS, int64_t maxPerHour) {
  config::Mapping m;
  m.ID = "am";
  m.RepeatS = repeatS;
  m.MaxPerHour = maxPerHour;
  return m;
}

TEST(RuleMemory, HoldsBackAKeyWithinItsWindowOnly) {
  TestClock t;
  RuleMemory memory({}, {.clock = t.clock()});
  const config::Mapping m = rule(600, 0);
  EXPECT_TRUE(memory.admit(m, "k").admitted());
  t.seconds += 599;
  const Admission repeat = memory.admit(m, "k");
  EXPECT_EQ(repeat.hold, Hold::Repeated);
  // The clock stands at start + 599 here, so this is start + 600: the first send plus RepeatS.
  EXPECT_EQ(repeat.until.seconds, t.seconds - 599 + 600);
  EXPECT_TRUE(memory.admit(m, "other").admitted());  // another key is another message
  config::Mapping second = m;
  second.ID = "am2";
  EXPECT_TRUE(memory.admit(second, "k").admitted());  // each mapping keeps its own marks
  // Exactly 600 seconds after the send the key is free again, so the end of the window is
  // exclusive.
  t.seconds += 1;
  EXPECT_TRUE(memory.admit(m, "k").admitted());  // the window starts at the last send, not the last repeat
  EXPECT_EQ(memory.admit(m, "k").hold, Hold::Repeated);
  EXPECT_TRUE(memory.admit(rule(0, 0), "k").admitted());  // 0 turns it off
}

TEST(RuleMemory, ReleaseLetsTheSendersNextTryThrough) {
  TestClock t;
  RuleMemory memory({}, {.clock = t.clock()});
  const config::Mapping m = rule(600, 0);
  ASSERT_TRUE(memory.admit(m, "k").admitted());
  t.seconds += 700;
  const Admission failed = memory.admit(m, "k");
  ASSERT_TRUE(failed.admitted());
  // Without this the failed try at start + 700 would block the key until start + 1300. Releasing
  // it brings back the mark from start, whose window ended at start + 600.
  memory.release(m.ID, "k", failed);
  // The earlier send's mark is back, and its window is over: the retry goes out.
  t.seconds += 1;
  EXPECT_TRUE(memory.admit(m, "k").admitted());
}

TEST(RuleMemory, CapsABurstOfAThousandInASlidingHour) {
  TestClock t;
  RuleMemory memory({}, {.clock = t.clock()});
  const config::Mapping m = rule(0, 10);
  const int64_t start = t.seconds;
  int sent = 0, logged = 0;
  for (int i = 0; i < 1000; ++i) {
    const Admission a = memory.admit(m, "k" + std::to_string(i));
    if (a.admitted()) ++sent;
    if (a.logCap) ++logged;
    // The admitted sends fall at start + 0 to start + 9, and the other 990 tries all come at start
    // + 10.
    if (i < 10) t.seconds += 1;  // the ten that go out are a second apart
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(logged, 1);  // once an hour, however many are held back
  ASSERT_EQ(memory.capped().size(), 1u);
  // At exactly start + 3600 the send from start + 0 no longer counts. Nine remain, "late" makes
  // ten, and "later" is over the cap again.
  EXPECT_EQ(memory.capped()[0].mappingId, "am");
  // The first request leaves the hour first: then one more is free, not all ten.
  t.seconds = start + 3600;
  EXPECT_TRUE(memory.admit(m, "late").admitted());
  EXPECT_EQ(memory.admit(m, "later").hold, Hold::Capped);
  t.seconds += 2 * 3600;
  EXPECT_TRUE(memory.capped().empty() || memory.capped()[0].until.seconds <= t.seconds);
  EXPECT_TRUE(memory.admit(m, "next day").admitted());
}

TEST(RuleMemory, TwoEqualMessagesAtOnceSendOnce) {
  TestClock t;
  RuleMemory memory({}, {.clock = t.clock()});
  const config::Mapping m = rule(600, 0);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> admitted{0};
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // Capturing round by reference is fine because the threads are joined before it changes. A
      // new key per round keeps earlier marks out of the way.
      threads.emplace_back([&] {
        if (memory.admit(m, "same " + std::to_string(round)).admitted()) ++admitted;
      });
    }
    // Destroying the jthreads joins them, so the count below is final.
    threads.clear();
    EXPECT_EQ(admitted.load(), 1);
  }
}

TEST(RuleMemory, StartsFromWhatTheJournalRememberedAndPersistsWhatChanges) {
  TestClock t;
  const base::Instant before{.seconds = t.seconds - 100, .nanos = 0};
  // The send was 100 seconds ago, so 500 seconds of a 600-second window are left. Two alarms are
  // open under one key, 7 being the newer.
  journal::Remembered remembered{
      .sent = {{.mappingId = "am", .key = "k", .at = before}},
      .open =
          {{.key = "k", .alarmId = 7, .mappingId = "am", .at = before},
           {.key = "k", .alarmId = 3, .mappingId = "am", .at = {.seconds = before.seconds - 50, .nanos = 0}}},
  };
  std::mutex mu;
  std::vector<journal::Record> persisted;
  RuleMemory memory(remembered, {.clock = t.clock(), .persist = [&](journal::Record r) {
                                   std::lock_guard lock(mu);
                                   persisted.push_back(std::move(r));
                                 }});
  EXPECT_EQ(memory.admit(rule(600, 0), "k").hold, Hold::Repeated);
  EXPECT_EQ(memory.newestOpen("k"), 7);
  memory.closed("k", 7);
  EXPECT_EQ(memory.newestOpen("k"), 3);
  memory.closed("k", 3);
  EXPECT_EQ(memory.newestOpen("k"), std::nullopt);
  memory.opened(rule(0, 0).ID, "k2", 9);
  EXPECT_EQ(memory.newestOpen("k2"), 9);
  EXPECT_EQ(memory.newestOpen("k"), std::nullopt);
  ASSERT_TRUE(memory.admit(rule(600, 0), "fresh").admitted());

  // Two closings, one opening and one admitted send make four records. The held-back try, the
  // lookups and the state loaded at the start write none.
  ASSERT_EQ(persisted.size(), 4u);
  EXPECT_EQ(std::get<journal::KeyAlarm>(persisted[0]),
            (journal::KeyAlarm{.key = "k", .alarmId = 7, .closed = true}));
  EXPECT_EQ(std::get<journal::KeyAlarm>(persisted[2]).alarmId, 9);
  EXPECT_EQ(std::get<journal::KeySent>(persisted[3]).key, "fresh");
}

TEST(RuleMemory, PeekChangesNothing) {
  TestClock t;
  RuleMemory memory({}, {.clock = t.clock()});
  const config::Mapping m = rule(600, 1);
  // With a cap of one, a peek that counted as a send would make the second peek or the admit fail.
  EXPECT_TRUE(memory.peek(m, "k").admitted());
  EXPECT_TRUE(memory.peek(m, "k").admitted());
  ASSERT_TRUE(memory.admit(m, "k").admitted());
  EXPECT_EQ(memory.peek(m, "k").hold, Hold::Repeated);
  // The single send has used up the cap, yet "k" itself was reported as Repeated: the repeat
  // window takes precedence over the cap.
  EXPECT_EQ(memory.peek(m, "other").hold, Hold::Capped);
  EXPECT_TRUE(memory.capped().empty());
}

}  // namespace
}  // namespace kestrune::gateway
