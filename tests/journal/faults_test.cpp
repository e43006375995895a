// The journal under faults of the file system and of the process: a
// read-only file system at start, a full disk while writing, and kill -9 in
// the middle of bursts. Ingress must never notice; each test prints its figure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "journal/fixtures.h"
#include "journal/journal.h"
#include "journal/schema.h"
#include "support/process.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using kestrune::testing::Process;
using kestrune::testing::TempDir;
using kestrune::testing::Tmpfs;

std::unique_ptr<Journal> openAt(const std::string& path) {
  auto journal = Journal::open(path, {}, {.clock = [] { return kNow; }});
  EXPECT_TRUE(journal) << journal.error().text();
  return journal ? std::move(*journal) : nullptr;
}

// Records `n` entries and returns how long that took the caller.
std::chrono::microseconds recordEntries(Journal& journal, int n, size_t messageBytes = 100) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Entry entry = typicalEntry(i);
    entry.message = std::string(messageBytes, 'x');
    journal.record(std::move(entry));
  }
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
}

int64_t entriesIn(const std::string& path) {
  Database db = openFile(path);
  return count(db, "SELECT count(*) FROM entries");
}

TEST(JournalFaults, ReadOnlyFileSystemAtStartRecoversWhenWritable) {
  Tmpfs tmpfs(1 << 20);
  MOUNT_OR_SKIP(tmpfs);
  ASSERT_TRUE(tmpfs.remount(true));
  const std::string path = tmpfs.file("journal.db");
  auto journal = openAt(path);
  ASSERT_TRUE(journal);
  EXPECT_TRUE(journal->status().starts_with("error: ")) << journal->status();
  EXPECT_NE(journal->status().find("Read-only file system"), std::string::npos) << journal->status();

  const auto took = recordEntries(*journal, 5);
  const auto flushed = journal->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().text().find("Read-only file system"), std::string::npos)
      << flushed.error().text();
  EXPECT_FALSE(journal->list({}));

  // Writable again, the journal opens the file by itself and writes what waited.
  ASSERT_TRUE(tmpfs.remount(false));
  EXPECT_TRUE(eventually([&] { return journal->status() == "ok"; })) << journal->status();
  ASSERT_TRUE(journal->flush());
  EXPECT_EQ(journal->list({}).value().entries.size(), 5u);
  std::printf(
      "[figure] read-only file system: 5 records taken in %lld us while failing, all 5 written after\n",
      static_cast<long long>(took.count()));
}

TEST(JournalFaults, FullDiskShowsInTheStatusAndLosesNothingThatWaited) {
  Tmpfs tmpfs(8 << 20);
  MOUNT_OR_SKIP(tmpfs);
  const std::string path = tmpfs.file("journal.db");
  auto journal = openAt(path);
  ASSERT_TRUE(journal);
  recordEntries(*journal, 10);
  ASSERT_TRUE(journal->flush());

  {
    std::ofstream filler(tmpfs.file("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const auto took = recordEntries(*journal, 100, 8000);
  const auto flushed = journal->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(journal->status().find("database or disk is full"), std::string::npos) << journal->status();
  recordEntries(*journal, 10);  // still taken while failing

  fs::remove(tmpfs.file("filler"));
  EXPECT_TRUE(eventually([&] { return journal->status() == "ok"; })) << journal->status();
  const auto recovered = journal->flush();
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_EQ(entriesIn(path), 120);
  EXPECT_EQ(journal->dropped(), 0u);
  std::printf("[figure] full disk: 100 records taken in %lld us while failing, all 120 written after\n",
              static_cast<long long>(took.count()));
}

TEST(JournalFaults, KillNineDuringBurstsLeavesWholeEntries) {
  constexpr int kRounds = 20;
  TempDir dir;
  const std::string path = dir.file("journal.db");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pauseMillis(20, 300);
  int64_t last = 0;
  int intact = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    Process writer({KESTRUNE_JOURNAL_WRITER, path});
    ASSERT_TRUE(writer.waitForOutput("writing", 10s)) << writer.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMillis(random)));
    writer.kill();
    EXPECT_EQ(writer.err(), "");

    // The file opens as it is (nothing moved aside), passes the full check, and
    // every entry has exactly the deliveries it was recorded with.
    auto opened = openJournal(path, [] { return kNow; });
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_FALSE(opened->movedAside);
    Database& db = opened->db;
    const std::string integrity = db.queryText("PRAGMA integrity_check").value_or("<failed>");
    const int64_t incomplete =
        count(db,
              "SELECT count(*) FROM entries e WHERE e.priority != "
              "(SELECT count(*) FROM deliveries d WHERE d.entry_id = e.id) OR NOT EXISTS "
              "(SELECT 1 FROM entry_raw r WHERE r.entry_id = e.id)");
    const int64_t now = count(db, "SELECT count(*) FROM entries");
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(incomplete, 0);
    EXPECT_GE(now, last);  // nothing committed goes missing
    intact += integrity == "ok" && incomplete == 0 && now >= last;
    last = now;
  }
  std::printf("[figure] kill -9 during bursts: %d of %d reopened files intact, %lld entries in the end\n",
              intact, kRounds, static_cast<long long>(last));
  EXPECT_GT(last, 0);  // the kills met a writer that was writing
}

}  // namespace
}  // namespace kestrune::journal
