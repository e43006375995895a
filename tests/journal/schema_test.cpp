/*
 * Puts journal files on disk into different states and checks what openJournal() makes of them:
 * new, current, older, newer, corrupt or in a directory that does not exist. An older file is
 * migrated in place, a newer one is refused untouched, and a corrupt one is renamed and replaced
 * by an empty journal. Most tests prepare the file in an inner scope, so that the connection is
 * closed before the file is opened again or its bytes are compared. The migration runner is also
 * tested by itself, on a database in memory with made-up steps.
 */
#include "journal/schema.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/atomic_file.h"
#include "journal/rows.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::TempDir;
using testing::UmaskGuard;

// 2024-05-01T18:04:05.5Z, the time at which corrupt files are moved aside.
const base::Instant kNow{.seconds = 1714586645, .nanos = 500000000};
// Frozen, so that the tests can spell out the name a corrupt file is moved to. The half second of
// kNow does not appear in that name.
const base::Clock kClock = [] { return kNow; };

// An unreadable or absent file yields a marker text, so a missing -wal file can be compared like
// any other content.
std::string contentOf(const std::string& path) {
  return base::readFile(path).value_or("<missing>");
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// bytes are written before the caller goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

int64_t entries(Database& db) {
  return db.queryInt64("SELECT count(*) FROM entries").value();
}

// Writes `n` entries with a message of `messageBytes` through the writer's own statements.
void fill(Database& db, int n, size_t messageBytes = 10) {
  std::vector<Record> records;
  for (int i = 0; i < n; ++i) {
    records.push_back(Entry{.source = "webhook",
                            .title = "entry " + std::to_string(i),
                            .message = std::string(messageBytes, 'm')});
  }
  auto rows = RowWriter::prepare(db).value();
  // A failed ASSERT leaves fill() and not the test that called it; the test goes on with the
  // failure recorded.
  ASSERT_TRUE(rows.write(records));
}

TEST(JournalFile, FreshFileIsPrivateInWalModeAtTheLatestVersion) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  for (mode_t mask :
       {mode_t{0}, mode_t{0277}}) {  // a mask that would open it up, and one that would lock us out
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Without this the second round would open the file of the first, and its mode would say
    // nothing about creation under the second mask.
    fs::remove(path);
    // Must be in place before the journal is created. Under 0277 a plain create with mode 0600
    // would end up as 0400, which the owner cannot write. The trace prints masks in decimal, so
    // 0277 shows as 191.
    UmaskGuard guard(mask);
    auto opened = openJournal(path, kClock);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_FALSE(opened->movedAside);
    // Writing rows makes sure there is a WAL file to look at. It is checked while the connection
    // is open, because SQLite removes it when the last connection closes cleanly.
    fill(opened->db, 3);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(modeOf(path + "-wal"), 0600);
    EXPECT_EQ(opened->db.queryText("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(opened->db.queryInt64("PRAGMA synchronous").value(), 1);  // NORMAL
    EXPECT_EQ(opened->db.queryInt64("PRAGMA foreign_keys").value(), 1);
    // Taken from the end of the migration list, so a new step needs no change here.
    EXPECT_EQ(opened->db.queryInt64("PRAGMA user_version").value(), migrations().back().version);
  }
}

TEST(JournalFile, ReopeningKeepsTheEntriesAndTheVersion) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    auto opened = openJournal(path, kClock).value();
    // The connection closes with the scope, so the five entries counted later have come through a
    // real close and reopen.
    fill(opened.db, 5);
  }
  auto opened = openJournal(path, kClock);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->movedAside);
  EXPECT_EQ(entries(opened->db), 5);
  EXPECT_EQ(opened->db.queryInt64("PRAGMA user_version").value(), migrations().back().version);
}

TEST(JournalFile, AVersionOneJournalUpgradesWithItsTextIndex) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    // As the first version wrote it: every entry indexed with its batch.
    auto db = Database::open(path, Database::Mode::ReadWriteCreate).value();
    // Runs the first step alone, which leaves a genuine version 1 file for openJournal() to
    // upgrade.
    ASSERT_TRUE(migrate(db, migrations().first(1)));
    for (const char* title : {"Brand eins", "Brand zwei", "Wasser"}) {
      ASSERT_TRUE(
          db.exec(std::string("INSERT INTO entries (received_us, source, channel, title, message, address, "
                              "priority, sender_address, body_size, outcome, reply_status, duration_us) "
                              "VALUES (0, 'webhook', '', '") +
                  title + "', '', '', 0, '', 0, 'delivered', 200, 0)"));
    }
    // The entries went in by plain SQL, so the index is filled by hand. The rowid is the entry's
    // id, which is what ties an index row to its entry.
    ASSERT_TRUE(
        db.exec("INSERT INTO entry_text (rowid, title, message) SELECT id, title, message FROM entries"));
  }
  auto opened = openJournal(path, kClock);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_FALSE(opened->movedAside);
  Database& db = opened->db;
  EXPECT_EQ(db.queryInt64("PRAGMA user_version").value(), migrations().back().version);
  // The upgrade has to note that ids 1 to 3 are indexed already; with a lower mark, later indexing
  // would take the same entries up again.
  EXPECT_EQ(db.queryInt64("SELECT through FROM entry_text_indexed").value(), 3);
  // Two of the three titles contain the word, and the lower-case phrase finds them although they
  // are written with a capital.
  EXPECT_EQ(db.queryInt64(R"(SELECT count(*) FROM entry_text WHERE entry_text MATCH '"brand"')").value(), 2);
  // Deleting an entry the old version indexed takes it out of the index.
  ASSERT_TRUE(db.exec("DELETE FROM entries WHERE id = 1"));
  EXPECT_EQ(db.queryInt64(R"(SELECT count(*) FROM entry_text WHERE entry_text MATCH '"brand"')").value(), 1);
  // Inserting into the column named after the table is a command to FTS5 and adds no row. It fails
  // if the index is found to be inconsistent.
  EXPECT_TRUE(db.exec("INSERT INTO entry_text (entry_text) VALUES ('integrity-check')"));
}

TEST(JournalFile, RefusesANewerVersionAndLeavesItAlone) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  {
    auto opened = openJournal(path, kClock).value();
    fill(opened.db, 2);
    // One above the last known version, so the file stays newer however many migrations are added.
    ASSERT_TRUE(opened.db.exec("PRAGMA user_version=" + std::to_string(migrations().back().version + 1)));
  }
  // Read after the connection above has closed, when its changes have been carried from the WAL
  // into the main file. Taken earlier, the bytes could differ for that reason alone.
  const std::string before = contentOf(path);
  const auto opened = openJournal(path, kClock);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(isNewerSchema(opened.error()));
  EXPECT_NE(opened.error().text().find("newer than this program's"), std::string::npos)
      << opened.error().text();
  EXPECT_EQ(contentOf(path), before);
  // A newer journal is not a corrupt one, so no renamed copy may appear beside it.
  for (const auto& file : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(file.path().string().find(".corrupt-"), std::string::npos) << file.path();
  }
}

// The version is stored along with each step, so a failure in step 2 leaves the database at
// version 1 with step 1 intact, and a later run can pick up from there.
TEST(Migrate, RunsEachStepInItsOwnTransactionAndStopsAtAFailingOne) {
  auto db = Database::open(":memory:", Database::Mode::ReadWriteCreate).value();
  // The second step creates its table before it fails, which gives the rollback something to undo.
  const Migration broken[] = {{1, "CREATE TABLE a (x)"},
                              {2, "CREATE TABLE b (x); INSERT INTO nowhere VALUES (1)"}};
  const auto status = migrate(db, broken);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("migrate to version 2"), std::string::npos) << status.error().text();
  EXPECT_EQ(db.queryInt64("PRAGMA user_version").value(), 1);
  EXPECT_TRUE(db.exec("SELECT * FROM a"));
  EXPECT_FALSE(db.exec("SELECT * FROM b"));  // rolled back with its step

  // The fixed list continues from version 1; step 1 does not run again.
  const Migration fixed[] = {{1, "CREATE TABLE a (x)"}, {2, "CREATE TABLE b (x)"}};
  // Table a exists by now, so running step 1 again would fail; success shows that it was skipped.
  ASSERT_TRUE(migrate(db, fixed));
  EXPECT_EQ(db.queryInt64("PRAGMA user_version").value(), 2);
  EXPECT_TRUE(db.exec("SELECT * FROM b"));
}

// Each case spoils a file in its own way and then goes through the same checks: the old bytes are
// kept under a new name, the reason is reported, and an empty journal that can be written to takes
// the old path.
TEST(JournalFile, MovesACorruptFileAsideAndStartsAFreshOne) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> spoil;
    const char* reason;  // part of what the report says was wrong
  };
  const Case cases[] = {
      {"not a database",
       [](const std::string& path) {
         // The text lacks SQLite's file header. The stale -wal beside it checks that a leftover
         // log is not applied to the new journal.
         writeFile(path, std::string(5000, 'x'));
         writeFile(path + "-wal", "stale");
       },
       "file is not a database"},
      {"truncated to half its size",
       [](const std::string& path) {
         {
           auto opened = openJournal(path, kClock).value();
           // About 1.2 MB of messages (2000 times 600 bytes), so cutting the file in half takes
           // away many pages that its beginning still refers to.
           fill(opened.db, 2000, 600);
         }  // closing checkpoints the WAL into the file
         fs::resize_file(path, fs::file_size(path) / 2);
       },
       ""},
      {"another program's database",
       [](const std::string& path) {
         // A sound SQLite file with foreign tables. SQLite starts user_version at 0, which is why
         // the report speaks of version 0.
         auto db = Database::open(path, Database::Mode::ReadWriteCreate).value();
         ASSERT_TRUE(db.exec("CREATE TABLE customers (name TEXT)"));
       },
       "not those of a journal of version 0"},
      {"a journal that lost a table",
       [](const std::string& path) {
         // Made at version 1, which the report then names, whatever later steps add.
         auto db = Database::open(path, Database::Mode::ReadWriteCreate).value();
         ASSERT_TRUE(migrate(db, migrations().first(1)));
         // The file still says version 1, so the loss can only be noticed by comparing its tables
         // with those that version should have.
         ASSERT_TRUE(db.exec("DROP TABLE admin_events"));
       },
       "not those of a journal of version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("journal.db");
    c.spoil(path);
    // Content and log are captured before openJournal() runs, since it renames the one and may
    // replace the other.
    const std::string spoiled = contentOf(path);
    const bool hadWal = fs::exists(path + "-wal");
    const std::string wal = contentOf(path + "-wal");

    auto opened = openJournal(path, kClock);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->movedAside);
    const std::string aside = path + ".corrupt-2024-05-01T180405Z";
    EXPECT_EQ(opened->movedAside->path, aside);
    EXPECT_NE(opened->movedAside->reason.find(c.reason), std::string::npos) << opened->movedAside->reason;
    // Compared inside EXPECT_TRUE so that a mismatch prints this one message and not two large
    // binary contents.
    EXPECT_TRUE(contentOf(aside) == spoiled) << "the file moved aside differs from the corrupt one";
    // Whatever was beside the old file is not taken for the new one's log.
    if (hadWal) {
      EXPECT_NE(contentOf(path + "-wal"), wal);
    }
    EXPECT_EQ(entries(opened->db), 0);
    EXPECT_EQ(modeOf(path), 0600);
    // The new journal must also take writes: the count goes from 0 to 1.
    fill(opened->db, 1);
    EXPECT_EQ(entries(opened->db), 1);
  }
}

TEST(JournalFile, ASecondCorruptFileInTheSameSecondGetsANameOfItsOwn) {
  TempDir dir;
  const std::string path = dir.file("journal.db");
  writeFile(path, "garbage one");
  // The returned journal is a temporary and is closed at the end of this statement, before its
  // files are removed and overwritten.
  ASSERT_TRUE(openJournal(path, kClock));
  // Clears what may be left of the fresh journal, so the second garbage file stands alone as the
  // first did.
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
  writeFile(path, "garbage two");
  auto opened = openJournal(path, kClock);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->movedAside);
  // The frozen clock gives both files the same time stamp. The second one gets a counter, and the
  // first keeps its name and content.
  EXPECT_EQ(opened->movedAside->path, path + ".corrupt-2024-05-01T180405Z-2");
  EXPECT_EQ(contentOf(path + ".corrupt-2024-05-01T180405Z"), "garbage one");
  EXPECT_EQ(contentOf(opened->movedAside->path), "garbage two");
}

// Opening creates the file but not its directory. There is nothing to move aside, so the caller
// gets an I/O fault.
TEST(JournalFile, AMissingDirectoryIsAnErrorNotACorruptFile) {
  TempDir dir;
  const auto opened = openJournal(dir.file("missing/journal.db"), kClock);
  ASSERT_FALSE(opened);
  EXPECT_EQ(faultOf(opened.error()), Fault::IO);
  EXPECT_FALSE(isNewerSchema(opened.error()));
}

}  // namespace
}  // namespace kestrune::journal
