/*
 * Tests the journal on real files in temporary directories, from recording through ids and text
 * index to retention. record() queues a record for a writer that commits in batches; a test then
 * waits with flush(), or polls with eventually() for what the writer does unasked. Results are
 * read through the journal's own queries or through a second connection to the same file, which
 * can also take the write lock to hold the writer back. Journals opened by openJournalAt run on
 * the fixed clock kNow, so ages and file names are predictable.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal/fixtures.h"
#include "journal/limits.h"
#include "journal/rows.h"
#include "journal/schema.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using kestrune::testing::TempDir;

// The lines a journal logs, collected for the test to read.
class LogLines {
 public:
  // The returned function points back to this object, so a LogLines has to be declared before the
  // journal that logs to it and thereby outlive it.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Stores a copy, because the view need not stay valid after the call.
      lines_.emplace_back(line);
    };
  }
  // Returns a joined copy, so the caller can search it without holding the lock.
  std::string all() {
    std::lock_guard lock(mu_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

 private:
  // Guards lines_, so lines can arrive on another thread while the test reads.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A failed open is recorded as a test failure and gives null. Without a LogLines the journal gets
// an empty log function.
std::unique_ptr<Journal> openJournalAt(const std::string& path, Options options = {},
                                       LogLines* log = nullptr) {
  auto journal =
      Journal::open(path, options, {.clock = [] { return kNow; }, .log = log ? log->sink() : nullptr});
  EXPECT_TRUE(journal) << journal.error().text();
  return journal ? std::move(*journal) : nullptr;
}

// The second delivery is changed in nearly every field that typicalEntry fills or leaves at its
// default, so comparing whole entries shows that each of these survives storage, including an
// absent objectId.
TEST(Journal, KeepsAnEntryWithItsDeliveriesAsRecorded) {
  TempDir dir;
  auto journal = openJournalAt(dir.file("journal.db"));
  Entry entry = typicalEntry(1, 2);
  entry.outcome = Outcome::Partial;
  entry.raw.truncated = true;
  entry.deliveries[1].objectId.reset();
  entry.deliveries[1].kind = DeliveryKind::News;
  entry.deliveries[1].status = 0;
  entry.deliveries[1].error = "context deadline exceeded";
  entry.deliveries[1].uncertain = true;
  entry.deliveries[1].dryRun = true;
  // Passes a copy, since entry is compared with the stored one below.
  journal->record(entry);
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(journal->status(), "ok");

  const auto page = journal->list({}).value();
  ASSERT_EQ(page.entries.size(), 1u);
  const auto stored = journal->entry(page.entries[0].id).value();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entry, entry);
  // An unknown id is no error: the query succeeds and holds no entry.
  EXPECT_FALSE(journal->entry(page.entries[0].id + 1).value());
}

// Refused senders share one row per source and channel, while an admin event keeps a row of its
// own. The two ntfy/alarm records become one row with count 2 and the address and time of the
// later one.
TEST(Journal, CountsRefusedSendersPerSourceAndChannelAndKeepsAdminEvents) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  journal->record(
      Refused{.at = hoursBefore(3), .source = "ntfy", .channel = "alarm", .senderAddress = "a:1"});
  journal->record(
      Refused{.at = hoursBefore(2), .source = "webhook", .channel = "ops", .senderAddress = "b:1"});
  journal->record(
      Refused{.at = hoursBefore(1), .source = "ntfy", .channel = "alarm", .senderAddress = "c:1"});
  journal->record(
      AdminEvent{.at = kNow, .kind = AdminEventKind::LoginFailed, .user = "admin", .address = "d:1"});
  ASSERT_TRUE(journal->flush());

  const Stats stats = journal->stats().value();
  // The ntfy row leads in count, in time and by name, so this test does not settle which of them
  // orders the list.
  ASSERT_EQ(stats.refused.size(), 2u);
  EXPECT_EQ(stats.refused[0].source, "ntfy");
  EXPECT_EQ(stats.refused[0].channel, "alarm");
  EXPECT_EQ(stats.refused[0].count, 2);
  EXPECT_EQ(stats.refused[0].lastAddress, "c:1");
  EXPECT_EQ(stats.refused[0].lastAt, hoursBefore(1));
  EXPECT_EQ(stats.refused[1].count, 1);

  Database db = openFile(path);
  auto event = db.prepare("SELECT at_us, kind, user_name, address, detail FROM admin_events").value();
  ASSERT_TRUE(event.step().value());
  // Times are stored in microseconds: 1714586645 s becomes 1714586645000000.
  EXPECT_EQ(event.int64(0), kNow.seconds * 1'000'000);
  EXPECT_EQ(event.text(1), "login_failed");
  EXPECT_EQ(event.text(2), "admin");
  EXPECT_EQ(event.text(3), "d:1");
  EXPECT_FALSE(event.step().value());
}

TEST(Journal, CommitsManyRecordsInFewTransactions) {
  constexpr int kEntries = 5000;
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  // Opening the journal may commit transactions of its own, so only those from here on are
  // counted.
  const uint64_t before = journal->transactions();
  for (int i = 0; i < kEntries; ++i) journal->record(typicalEntry(i, 2));
  ASSERT_TRUE(journal->flush());
  const uint64_t transactions = journal->transactions() - before;
  std::printf("[figure] %d entries with 2 deliveries each committed in %llu transactions\n", kEntries,
              static_cast<unsigned long long>(transactions));
  // One transaction per record would be 5000; batches hold up to 1000 records each.
  EXPECT_GE(transactions, static_cast<uint64_t>(kEntries / limits::kMaxBatchRecords));
  // Five full batches would do for 5000 records. The margin is for small batches the writer takes
  // while the loop is still recording.
  EXPECT_LE(transactions, 50u);
  Database db = openFile(path);
  EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), kEntries);
  EXPECT_EQ(count(db, "SELECT count(*) FROM deliveries"), 2 * kEntries);
  EXPECT_EQ(journal->dropped(), 0u);
}

// Calls no flush, so the entry can only show up if the writer commits unprompted.
TEST(Journal, CommitsOnItsOwnWithoutAFlush) {
  TempDir dir;
  auto journal = openJournalAt(dir.file("journal.db"));
  journal->record(typicalEntry(1));
  EXPECT_TRUE(eventually([&] { return journal->list({}).value().entries.size() == 1; }));
}

// With 12,000 records, a queue of 10,000 and at most one batch of 1,000 already taken, at least
// 1,000 have to be dropped. record() must return all the while, since the lock is released only
// after the loop.
TEST(Journal, DropsAndCountsRecordsBeyondAFullQueueWithoutBlocking) {
  constexpr int kRecords = 12'000;
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  // Another connection holds the write lock, so the writer waits and the queue fills.
  Database blocker = openFile(path);
  // The writer may still be finishing its start-up transaction; wait for it rather than fail.
  ASSERT_TRUE(blocker.exec("PRAGMA busy_timeout = 10000"));
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take it only at the first write.
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRecords; ++i) journal->record(typicalEntry(i));
  const auto took = std::chrono::steady_clock::now() - start;
  // Has to come before the flush, which needs the writer to commit what is queued.
  ASSERT_TRUE(blocker.exec("ROLLBACK"));

  ASSERT_TRUE(journal->flush());
  const uint64_t dropped = journal->dropped();
  Database db = openFile(path);
  const int64_t kept = count(db, "SELECT count(*) FROM entries");
  std::printf("[figure] %d records against a locked database: %lld kept, %llu dropped, recorded in %lld ms\n",
              kRecords, static_cast<long long>(kept), static_cast<unsigned long long>(dropped),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The writer took at most one batch before it blocked; the queue held the next 10,000.
  EXPECT_GE(dropped, kRecords - limits::kQueueCapacity - limits::kMaxBatchRecords);
  EXPECT_EQ(kept + static_cast<int64_t>(dropped), kRecords);  // every record is kept or counted
  // takeDropped() hands out the drops since it was last called, hence 0 the second time. The total
  // in stats() is not reset by it.
  EXPECT_EQ(journal->takeDropped(), dropped);
  EXPECT_EQ(journal->takeDropped(), 0u);
  EXPECT_EQ(journal->stats().value().dropped, dropped);
}

// admits() is more than a query: answering false counts one dropped record, because the caller
// then builds none. Calling it twice for the same record would count it twice.
TEST(Journal, AdmitsNoRecordWhileTheQueueIsFullAndCountsTheOneNotBuilt) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  EXPECT_TRUE(journal->admits());
  Database blocker = openFile(path);
  ASSERT_TRUE(blocker.exec("PRAGMA busy_timeout = 10000"));
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  // The extra batch makes up for the records the writer may already have taken off the queue, so
  // the queue is full either way.
  for (size_t i = 0; i < limits::kQueueCapacity + limits::kMaxBatchRecords; ++i) {
    journal->record(typicalEntry(static_cast<int>(i)));
  }
  const uint64_t dropped = journal->dropped();
  EXPECT_FALSE(journal->admits());
  EXPECT_EQ(journal->dropped(), dropped + 1);
  ASSERT_TRUE(blocker.exec("ROLLBACK"));
  ASSERT_TRUE(journal->flush());
  // A true answer counts nothing, so the total stays at dropped + 1.
  EXPECT_TRUE(journal->admits());
  EXPECT_EQ(journal->dropped(), dropped + 1);
}

// Three threads each repeat one query, a text search, the statistics or a single entry, while the
// main thread records. None of them may fail because of the writer.
TEST(Journal, AnswersQueriesFromOtherThreadsWhileItWrites) {
  constexpr int kEntries = 3000;
  TempDir dir;
  auto journal = openJournalAt(dir.file("journal.db"));
  std::atomic<bool> writing = true;
  std::vector<std::thread> readers;
  std::atomic<int> failures = 0;
  for (int r = 0; r < 3; ++r) {
    // r is captured by value, since the loop variable changes and ends while the thread runs.
    readers.emplace_back([&, r] {
      while (writing) {
        // has_value() asks whether the query worked. Entry 1 may not be written yet, and that is
        // not a failure.
        const bool ok = r == 0   ? journal->list({.text = "Brand"}).has_value()
                        : r == 1 ? journal->stats().has_value()
                                 : journal->entry(1).has_value();
        if (!ok) ++failures;
      }
    });
  }
  for (int i = 0; i < kEntries; ++i) journal->record(typicalEntry(i, 1));
  ASSERT_TRUE(journal->flush());
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  // Every entry was received at kNow, which is also the journal's clock, so all of them fall into
  // the last 24 hours.
  EXPECT_EQ(journal->stats().value().last24h.at(Outcome::Delivered), kEntries);
}

TEST(Journal, DestructionCommitsWhatIsQueued) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  // The journal is a temporary, destroyed at the end of this statement. The file is therefore
  // complete before the next line opens it, without any flush.
  openJournalAt(path)->record(typicalEntry(1, 3));
  Database db = openFile(path);
  EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), 1);
  EXPECT_EQ(count(db, "SELECT count(*) FROM deliveries"), 3);
}

// ---- Entry ids ----

std::string titleOf(const Journal& journal, int64_t id) {
  // An id without an entry gives a title that typicalEntry never makes, so a missing entry shows
  // as a readable mismatch.
  const auto stored = journal.entry(id).value();
  return stored ? stored->entry.title : "<none>";
}

// Four threads reserve 300 ids each. Of every three ids one is recorded with its entry, one is
// left unused beside a plain entry, and one is left unused alone. That makes 400 numbered and 400
// plain entries out of 1200 reserved ids.
TEST(EntryIds, AreUniqueIncreasingAndCarriedByTheirEntries) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 300;
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  std::vector<std::vector<int64_t>> reserved(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto id = journal->reserveEntryId();
        // On failure this leaves only the thread's lambda; the other threads go on.
        ASSERT_TRUE(id);
        // Each thread appends to a vector of its own, and the outer vector already has its full
        // size, so no lock is needed.
        reserved[t].push_back(*id);
        // Every third one is recorded with its id, a plain entry comes in between, and
        // some ids are never used, as when a record is dropped.
        if (i % 3 == 0) {
          // The title carries the id, so that reading it back shows the entry was stored under the
          // number it was given.
          journal->record(NumberedEntry{.id = *id, .entry = typicalEntry(static_cast<int>(*id))});
        } else if (i % 3 == 1) {
          Entry plain = typicalEntry(0);
          plain.title = "plain";
          journal->record(std::move(plain));
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(journal->flush());

  std::set<int64_t> all;
  for (const auto& ids : reserved) {
    // Ids rise within a thread. is_sorted would let equal neighbours pass; the size of the set
    // below rules out duplicates.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& ids : reserved) {
    // Steps of three pick out the ids recorded with i % 3 == 0.
    for (size_t i = 0; i < ids.size(); i += 3)
      EXPECT_EQ(titleOf(*journal, ids[i]), "Brand " + std::to_string(ids[i]));
  }
  // The plain entries took ids nobody had reserved.
  Database db = openFile(path);
  auto plain = db.prepare("SELECT id FROM entries WHERE title = 'plain'").value();
  int plainEntries = 0;
  while (plain.step().value()) {
    ++plainEntries;
    // Plain entries get their id when written, while other threads hold reserved ones, so the two
    // ways of numbering must never meet.
    EXPECT_FALSE(all.contains(plain.int64(0))) << plain.int64(0);
  }
  EXPECT_EQ(plainEntries, kThreads * kPerThread / 3);
  EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), 2 * kThreads * kPerThread / 3);

  // Opened again, the journal goes on above every id it wrote.
  const int64_t highest = count(db, "SELECT max(id) FROM entries");
  // Closes the first journal before the second opens. The assignment alone would open the new one
  // while the old one still had the file.
  journal.reset();
  journal = openJournalAt(path);
  const auto next = journal->reserveEntryId();
  ASSERT_TRUE(next);
  EXPECT_GT(*next, highest);
  journal->record(NumberedEntry{.id = *next, .entry = typicalEntry(1)});
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(titleOf(*journal, *next), "Brand 1");
}

// Ids 1 to 5 are used and their rows deleted. The next id is still 6, so it cannot come from the
// highest id left in the table, which is empty.
TEST(EntryIds, AreNotReusedAfterTheNewestEntriesWereDeleted) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  for (int i = 0; i < 5; ++i) journal->record(typicalEntry(i));
  ASSERT_TRUE(journal->flush());
  journal.reset();
  {
    // The block closes this connection before the journal opens the file again.
    Database db = openFile(path);
    ASSERT_TRUE(db.exec("DELETE FROM entries"));
  }
  journal = openJournalAt(path);
  EXPECT_EQ(journal->reserveEntryId(), 6);
}

// The directory is missing at first, so the journal starts in an error state and cannot know which
// ids the file has used. It gives out none until it has opened the file, which it retries by
// itself.
TEST(EntryIds, AreHandedOutOnceTheFileCouldBeRead) {
  TempDir dir;
  const std::string path = dir.file("later/journal.db");
  auto journal = openJournalAt(path);
  EXPECT_TRUE(journal->status().starts_with("error: ")) << journal->status();
  EXPECT_FALSE(journal->reserveEntryId());
  journal->record(typicalEntry(1));  // numbered when it is written

  fs::create_directory(dir.file("later"));
  ASSERT_TRUE(eventually([&] { return journal->status() == "ok"; })) << journal->status();
  const auto id = journal->reserveEntryId();
  ASSERT_TRUE(id);
  journal->record(NumberedEntry{.id = *id, .entry = typicalEntry(2)});
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(titleOf(*journal, *id), "Brand 2");
  // Both entries are there, so the one that waited did not take the id reserved after the file was
  // opened.
  EXPECT_EQ(journal->list({}).value().entries.size(), 2u);
}

TEST(Journal, IndexesTheTextOnItsOwnWhenNothingIsToBeWritten) {
  // Three full steps and a rest of 10, so that the index has to be built in several steps, the
  // last one not full.
  constexpr int kEntries = 3 * limits::kIndexStepEntries + 10;
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path);
  for (int i = 0; i < kEntries; ++i) journal->record(typicalEntry(i));
  // Covers the entries but not their index, which is why the next check polls.
  ASSERT_TRUE(journal->flush());
  Database db = openFile(path);
  // In a new file the ids run from 1, so the last indexed id equals the number of entries.
  EXPECT_TRUE(eventually([&] { return count(db, "SELECT through FROM entry_text_indexed") == kEntries; }));
  EXPECT_EQ(count(db, R"(SELECT count(*) FROM entry_text WHERE entry_text MATCH '"Rauchentwicklung"')"),
            kEntries);
  // This insert adds no row: it is the full-text index's own check command and fails if the index
  // is inconsistent.
  EXPECT_TRUE(db.exec("INSERT INTO entry_text (entry_text) VALUES ('integrity-check')"));
}

// A disabled journal takes records without an error and forgets them. They do not count as
// dropped, and neither does a false from admits(), unlike with a full queue.
TEST(Journal, DisabledKeepsNothingAndOpensNoFile) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path, {.enabled = false});
  journal->record(typicalEntry(1));
  EXPECT_TRUE(journal->flush());
  EXPECT_EQ(journal->status(), "disabled");
  EXPECT_EQ(journal->dropped(), 0u);
  EXPECT_FALSE(journal->list({}));
  EXPECT_FALSE(journal->stats());
  EXPECT_FALSE(journal->reserveEntryId());
  EXPECT_FALSE(journal->admits());
  EXPECT_EQ(journal->dropped(), 0u);
  EXPECT_FALSE(fs::exists(path));
}

// A newer schema makes open() itself fail. A missing directory, in contrast, gives a journal in an
// error state that tries again.
TEST(Journal, RefusesANewerDatabase) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    auto opened = openJournal(path, [] { return kNow; }).value();
    // user_version is stored in the database file, so it is still there after this connection
    // closes.
    ASSERT_TRUE(opened.db.exec("PRAGMA user_version=999"));
  }
  // Opened directly, because openJournalAt would report the expected error as a test failure.
  const auto journal = Journal::open(path, {});
  ASSERT_FALSE(journal);
  EXPECT_TRUE(isNewerSchema(journal.error()));
}

TEST(Journal, ReportsACorruptFileItMovedAside) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  { std::ofstream(path) << "not a database at all, but long enough to look like a header............"; }
  // Declared before the journal, which keeps a function pointing to it.
  LogLines log;
  auto journal = openJournalAt(path, {}, &log);
  // The suffix is the fixed clock's 2024-05-01T18:04:05Z written without colons.
  EXPECT_NE(log.all().find("moved the file aside as " + path + ".corrupt-2024-05-01T180405Z"),
            std::string::npos)
      << log.all();
  // A fresh file took the place of the moved one, so recording works at once and the status is ok.
  journal->record(typicalEntry(1));
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(journal->list({}).value().entries.size(), 1u);
  EXPECT_EQ(journal->status(), "ok");
}

// ---- Retention ----

// A journal file holding `oldEntries` entries received 40 days ago, then `newEntries` of now,
// each with two deliveries, and as many admin events and refused senders of the same ages.
void seed(const std::string& path, int oldEntries, int newEntries) {
  // Writes through RowWriter without a Journal, so no writer thread applies retention while the
  // file is being filled.
  auto opened = openJournal(path, [] { return kNow; }).value();
  auto rows = RowWriter::prepare(opened.db).value();
  std::vector<Record> records;
  for (int i = 0; i < oldEntries + newEntries; ++i) {
    // The old entries come first and so get the lowest ids, which the check of min(id) in the
    // retention test relies on.
    const base::Instant at = i < oldEntries ? hoursBefore(40 * 24) : kNow;
    Entry entry = typicalEntry(i, 2);
    entry.receivedAt = at;
    records.push_back(std::move(entry));
    records.push_back(AdminEvent{.at = at, .kind = AdminEventKind::ConfigSaved});
    // A channel per record keeps the refused senders from being merged into one row.
    records.push_back(Refused{.at = at, .source = "webhook", .channel = "c" + std::to_string(i)});
  }
  ASSERT_TRUE(rows.write(records));
  // Indexed here, so that pruning also has text entries to remove.
  indexAll(rows);
}

// Seeds 1200 old and 10 new records of each kind, then calls prune() until it finds nothing more
// to delete.
TEST(Retention, DeletesInSmallBatchesByAgeAndByCount) {
  struct Case {
    const char* name;
    Retention retention;
    int64_t wantEntries;
    int64_t wantRefused;
  };
  // With both limits the stricter one wins: 10 entries are young enough, and the count cuts them
  // to 4. maxEntries does not apply to refused senders, which have their own cap,
  // kMaxRefusedSenders, even without any retention.
  const Case cases[] = {
      {"by age", {.keepSince = hoursBefore(30 * 24), .maxEntries = std::nullopt}, 10, 10},
      {"by count", {.keepSince = std::nullopt, .maxEntries = 300}, 300, limits::kMaxRefusedSenders},
      {"by both", {.keepSince = hoursBefore(30 * 24), .maxEntries = 4}, 4, 10},
      {"unbounded", {}, 1210, limits::kMaxRefusedSenders},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("journal.db");
    seed(path, 1200, 10);
    auto opened = openJournal(path, [] { return kNow; }).value();
    auto rows = RowWriter::prepare(opened.db).value();
    int steps = 0;
    for (;;) {
      // One call deletes at most one batch and returns its size; 0 means that nothing is left to
      // delete.
      auto deleted = rows.prune(c.retention);
      ASSERT_TRUE(deleted) << deleted.error().text();
      ASSERT_LE(*deleted, limits::kPruneBatchRows);
      if (*deleted == 0) break;
      ++steps;
    }
    // Ids run from 1 to 1210 with the oldest first, so with 300 entries kept the lowest is 1211 -
    // 300 = 911.
    Database& db = opened.db;
    EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), c.wantEntries);
    EXPECT_EQ(count(db, "SELECT count(*) FROM admin_events"), c.wantEntries);
    EXPECT_EQ(count(db, "SELECT count(*) FROM refused"), c.wantRefused);
    // The newest stay; an entry's deliveries and body go with it.
    EXPECT_EQ(count(db, "SELECT min(id) FROM entries"), 1211 - c.wantEntries);
    EXPECT_EQ(count(db, "SELECT count(*) FROM deliveries"), 2 * c.wantEntries);
    EXPECT_EQ(count(db, "SELECT count(*) FROM entry_raw"), c.wantEntries);
    // The text index must shrink with the entries, or searches would still find deleted ones.
    EXPECT_EQ(count(db, R"(SELECT count(*) FROM entry_text WHERE entry_text MATCH '"Brand"')"),
              c.wantEntries);
    // Entries, admin events and refused senders each went in steps of at most 500 rows.
    const auto stepsFor = [](int64_t rows) {
      // Rounds up: 1200 rows in batches of 500 need (1200 + 499) / 500 = 3 steps.
      return (rows + limits::kPruneBatchRows - 1) / limits::kPruneBatchRows;
    };
    // Entries and admin events lose the same number of rows, hence the factor 2. By age that is 2
    // * 3 + 3 = 9 steps. More are allowed, as a step need not be full.
    EXPECT_GE(steps, 2 * stepsFor(1210 - c.wantEntries) + stepsFor(1210 - c.wantRefused));
  }
}

TEST(Retention, TheWriterAppliesItOnItsOwn) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  seed(path, 1200, 10);
  // The count limit is far above the 1210 entries, so age alone decides here.
  auto journal = openJournalAt(path, {.retentionDays = 30, .maxEntries = 100'000});
  Database db = openFile(path);
  EXPECT_TRUE(eventually([&] { return count(db, "SELECT count(*) FROM entries") == 10; }));
  // Polled separately, since refused senders are deleted in steps of their own and may still be
  // there when the entries are done.
  EXPECT_TRUE(eventually([&] { return count(db, "SELECT count(*) FROM refused") == 10; }));
  // At least three steps each for entries, admin events and refused senders.
  EXPECT_GE(journal->transactions(), 9u);
  // Ingress goes on meanwhile.
  journal->record(typicalEntry(99));
  // The new entry is received at kNow and so is kept beside the 10 recent ones.
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), 11);
}

// Records 30,000 entries in bursts of one full batch against a bound of 2,000. If deletion did not
// keep pace with writing, the table would grow with every burst.
TEST(Retention, KeepsUpWithEntriesThatComeFasterThanItDeletes) {
  constexpr int64_t kBound = 2'000;
  constexpr int kBursts = 30;
  constexpr int kBurst = static_cast<int>(limits::kMaxBatchRecords);
  TempDir dir;
  const std::string path = dir.file("journal.db");
  auto journal = openJournalAt(path, {.retentionDays = 0, .maxEntries = kBound});
  Database db = openFile(path);
  int64_t most = 0;
  for (int b = 0; b < kBursts; ++b) {
    for (int i = 0; i < kBurst; ++i) journal->record(typicalEntry(b * kBurst + i));
    ASSERT_TRUE(journal->flush());
    // Counted right after each flush, when the burst is written but deletion may lag behind. The
    // limit checked below is 2,000 + 1,000 + 1,000 = 4,000.
    most = std::max(most, count(db, "SELECT count(*) FROM entries"));
  }
  std::printf("[figure] %d entries against a bound of %lld: at most %lld kept at once\n", kBursts * kBurst,
              static_cast<long long>(kBound), static_cast<long long>(most));
  // Half the bound again may wait for deletion, and the batch written after the writer caught up.
  EXPECT_LE(most, kBound + kBound / 2 + kBurst);
  // Each burst is flushed before the next and is far smaller than the queue, so slow deletion must
  // not cost any records.
  EXPECT_EQ(journal->dropped(), 0u);
  // Once no more entries come, the writer works off the excess and stops exactly at the bound.
  EXPECT_TRUE(eventually([&] { return count(db, "SELECT count(*) FROM entries") == kBound; }));
}

}  // namespace
}  // namespace kestrune::journal
