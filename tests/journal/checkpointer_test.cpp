#include "journal/checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "journal/fixtures.h"
#include "journal/limits.h"
#include "journal/schema.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

using fixtures::eventually;
using testing::TempDir;

constexpr int64_t kPageBytes = 4096;

int64_t bytesOf(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : static_cast<int64_t>(size);
}

// Commits `pages` pages or a few more, in transactions of `perCommit`: one admin
// event fills a page of its own.
void commitPages(Database& db, int pages, int perCommit) {
  for (int done = 0; done < pages; done += perCommit) {
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    for (int i = 0; i < perCommit; ++i) {
      ASSERT_TRUE(
          db.exec("INSERT INTO admin_events (at_us, kind, user_name, address, detail) "
                  "VALUES (0, 'login_ok', '', '', hex(randomblob(1750)))"));
    }
    ASSERT_TRUE(db.exec("COMMIT"));
  }
}

struct Journal {
  TempDir dir;
  std::string path = dir.file("journal.db");
  Database db = std::move(openJournal(path, [] { return fixtures::kNow; }).value().db);
};

TEST(Checkpointer, CopiesTheLogBackOnItsOwnThread) {
  Journal j;
  const int64_t before = bytesOf(j.path);
  Checkpointer checkpointer(j.db, j.path);
  // Past the thread's threshold, below the writer's own: only the thread copies.
  const int pages = limits::kCheckpointPages * 3 / 2;
  commitPages(j.db, pages, pages);
  EXPECT_TRUE(eventually([&] { return bytesOf(j.path) >= before + pages * kPageBytes; }));
}

TEST(Checkpointer, KeepsTheLogBoundedWhileTheWriterCommitsWithoutPause) {
  Journal j;
  Checkpointer checkpointer(j.db, j.path);
  commitPages(j.db, 3 * limits::kWriterCheckpointPages, 100);
  // The log starts again from its beginning once it was copied whole; its file keeps
  // the longest length it had.
  EXPECT_LE(bytesOf(j.path + "-wal"), (limits::kWriterCheckpointPages + 200) * (kPageBytes + 24));
}

TEST(Checkpointer, GivesCheckpointingBackWhenItEnds) {
  Journal j;
  { Checkpointer checkpointer(j.db, j.path); }
  const int64_t before = bytesOf(j.path);
  const int pages = limits::kCheckpointPages * 3 / 2;
  commitPages(j.db, pages, pages);
  // The committing connection copied the log before the commit returned.
  EXPECT_GE(bytesOf(j.path), before + pages * kPageBytes);
}

}  // namespace
}  // namespace kestrune::journal
