// What the rules for repeating senders leave in the journal: repeat marks and open
// alarms per key, read back after a restart, bounded by age and count; and the
// suppressed deliveries beside the others.
#include <gtest/gtest.h>

#include <string>

#include "journal/columns.h"
#include "journal/fixtures.h"
#include "journal/journal.h"
#include "journal/limits.h"
#include "journal/rows.h"
#include "journal/schema.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

using namespace fixtures;
using kestrune::testing::TempDir;

// The clock stands still at kNow, the instant hoursBefore() counts back from in these tests. A
// failed open is recorded as a test failure and gives null.
std::unique_ptr<Journal> openAt(const std::string& path) {
  auto journal = Journal::open(path, {}, {.clock = [] { return kNow; }});
  EXPECT_TRUE(journal) << journal.error().text();
  return journal ? std::move(*journal) : nullptr;
}

// The inner scope destroys the first journal before the same path is opened again, so what
// remembered() returns at the end comes from the file and not from memory.
TEST(Remembered, MarksAndOpenAlarmsOutliveTheJournal) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    auto journal = openAt(path);
    journal->record(KeySent{.mappingId = "am", .key = "k1", .at = hoursBefore(2)});
    journal->record(KeySent{.mappingId = "am", .key = "k1", .at = hoursBefore(1)});  // the newer wins
    journal->record(KeySent{.mappingId = "am", .key = "k2", .at = hoursBefore(3)});
    // A forget record names the mapping and key but no time. It takes back the mark set for k2
    // just before, which is why the list below holds k1 alone.
    journal->record(KeySent{.mappingId = "am", .key = "k2", .forget = true});
    journal->record(KeyAlarm{.key = "k1", .alarmId = 10, .mappingId = "am", .at = hoursBefore(5)});
    journal->record(KeyAlarm{.key = "k1", .alarmId = 11, .mappingId = "am", .at = hoursBefore(4)});
    // Two alarms are open under k1, and closing 10 must leave 11 open. An open alarm is thus told
    // apart by its id, not by its key alone.
    journal->record(KeyAlarm{.key = "k1", .alarmId = 10, .closed = true});
    // Nothing is checked after the single record() calls, so a write that failed would show up
    // here, before the journal is reopened.
    ASSERT_TRUE(journal->flush());
  }
  auto journal = openAt(path);
  const auto remembered = journal->remembered();
  ASSERT_TRUE(remembered) << remembered.error().text();
  EXPECT_EQ(remembered->sent, (std::vector<KeySent>{{.mappingId = "am", .key = "k1", .at = hoursBefore(1)}}));
  EXPECT_EQ(remembered->open,
            (std::vector<KeyAlarm>{{.key = "k1", .alarmId = 11, .mappingId = "am", .at = hoursBefore(4)}}));
}

// With the journal disabled, open(), record() and remembered() still work for the caller: the mark
// is dropped and the answer is a success with two empty lists, not an error.
TEST(Remembered, DisabledJournalRemembersNothing) {
  auto journal = Journal::open("", {.enabled = false});
  ASSERT_TRUE(journal);
  (*journal)->record(KeySent{.mappingId = "am", .key = "k1", .at = kNow});
  const auto remembered = (*journal)->remembered();
  ASSERT_TRUE(remembered);
  EXPECT_TRUE(remembered->sent.empty());
  EXPECT_TRUE(remembered->open.empty());
}

TEST(Remembered, PruningDropsWhatIsOlderThanTheLongestWindow) {
  TempDir dir;
  auto opened = openJournal(dir.file("journal.db"), [] { return kNow; }).value();
  auto rows = RowWriter::prepare(opened.db).value();
  // The rows called old lie one hour beyond this bound and those called new one hour before kNow,
  // so each table has one row on either side of it.
  const base::Instant yearAgo = minus(kNow, limits::kMaxKeyAge);
  const Record records[] = {
      KeySent{.mappingId = "am", .key = "old", .at = minus(yearAgo, std::chrono::hours(1))},
      KeySent{.mappingId = "am", .key = "new", .at = hoursBefore(1)},
      KeyAlarm{.key = "old", .alarmId = 1, .mappingId = "am", .at = minus(yearAgo, std::chrono::hours(1))},
      KeyAlarm{.key = "new", .alarmId = 2, .mappingId = "am", .at = hoursBefore(1)},
  };
  ASSERT_TRUE(rows.write(records));
  // Entries are kept a day only; marks go by their own bound.
  const Retention retention{.keepSince = hoursBefore(24), .maxEntries = std::nullopt, .keysSince = yearAgo};
  // Pruning is repeated until a call reports 0, so the test does not depend on how much a single
  // call deletes.
  while (rows.prune(retention).value() > 0) {
  }
  // Each table is counted twice: the first count shows that the new row is still there, the second
  // that nothing else is.
  EXPECT_EQ(count(opened.db, "SELECT count(*) FROM repeat_keys WHERE key = 'new'"), 1);
  EXPECT_EQ(count(opened.db, "SELECT count(*) FROM repeat_keys"), 1);
  EXPECT_EQ(count(opened.db, "SELECT count(*) FROM key_alarms WHERE alarm_id = 2"), 1);
  EXPECT_EQ(count(opened.db, "SELECT count(*) FROM key_alarms"), 1);
}

TEST(Remembered, AJournalOfTheFirstVersionKeepsItsEntriesWhenMigrated) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    auto db = Database::open(path, Database::Mode::ReadWriteCreate).value();
    ASSERT_TRUE(migrate(db, migrations().first(1)));
    // The entries row names no columns, so its 13 values must follow the first version's column
    // order, beginning with id 1. The delivery points to that id through entry_id.
    ASSERT_TRUE(db.exec(
        "INSERT INTO entries VALUES (1, 0, 'webhook', 'c', 't', 'm', '', 0, '', 0, 'delivered', 200, 0);"
        "INSERT INTO deliveries (entry_id, mapping_id, mapping_name, kind, method, path, status, error, "
        "duration_us, dry_run, uncertain, request_body, response) "
        "VALUES (1, 'am', 'AM', 'alarm', 'POST', '/api/v2/alarms', 200, '', 0, 0, 0, '{}', '{}')"));
  }
  // Opening runs the remaining migrations on the file, so the reads below go through today's
  // columns.
  auto journal = openAt(path);
  const auto stored = journal->entry(1).value();
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->entry.deliveries.size(), 1u);
  EXPECT_EQ(stored->entry.deliveries[0].mappingId, "am");
  // The old insert gave no such value; the migrated row has to read back like a delivery that was
  // not suppressed.
  EXPECT_EQ(stored->entry.deliveries[0].suppressed, "");

  // Second entry in this journal, hence read back as id 2. The final comparison covers the whole
  // entry, so fields left at their defaults must survive the round trip as well.
  Entry held = typicalEntry(2);
  held.outcome = Outcome::Suppressed;
  held.deliveries[0] =
      Delivery{.mappingId = "am", .kind = DeliveryKind::Close, .suppressed = "Limit erreicht"};
  journal->record(held);
  ASSERT_TRUE(journal->flush());
  const auto second = journal->entry(2).value();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->entry, held);
}

}  // namespace
}  // namespace kestrune::journal
