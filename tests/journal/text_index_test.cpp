// The text index behind the entries: filled in steps after the entries are
// written, never holding an entry twice or one that is gone, whatever order
// reserved ids come in and whatever retention deletes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/fixtures.h"
#include "journal/rows.h"
#include "journal/schema.h"
#include "support/scratch.h"

namespace kestrune::journal {
namespace {

using namespace fixtures;
using kestrune::testing::TempDir;

int64_t indexedThrough(Database& db) {
  return count(db, "SELECT through FROM entry_text_indexed");
}

int64_t matches(Database& db, const std::string& phrase) {
  return count(db, "SELECT count(*) FROM entry_text WHERE entry_text MATCH '\"" + phrase + "\"'");
}

// FTS5's own check of the index against the entries it was made from.
void expectIndexWhole(Database& db) {
  EXPECT_TRUE(db.exec("INSERT INTO entry_text (entry_text) VALUES ('integrity-check')"));
}

Record numbered(int64_t id) {
  return NumberedEntry{.id = id, .entry = typicalEntry(static_cast<int>(id))};
}

TEST(TextIndex, FollowsTheEntriesInStepsOldestFirst) {
  TempDir dir;
  auto opened = openJournal(dir.file("journal.db"), [] { return kNow; }).value();
  Database& db = opened.db;
  auto rows = RowWriter::prepare(db).value();
  const std::vector<Record> five = {typicalEntry(1), typicalEntry(2), typicalEntry(3), typicalEntry(4),
                                    typicalEntry(5)};
  ASSERT_TRUE(rows.write(five));
  EXPECT_EQ(indexedThrough(db), 0);
  EXPECT_EQ(matches(db, "Brand"), 0);  // written, not yet indexed

  EXPECT_EQ(rows.indexText(2).value(), 2);
  EXPECT_EQ(indexedThrough(db), 2);
  EXPECT_EQ(matches(db, "Brand"), 2);
  EXPECT_EQ(rows.indexText(10).value(), 3);
  EXPECT_EQ(rows.indexText(10).value(), 0);
  EXPECT_EQ(indexedThrough(db), 5);
  EXPECT_EQ(matches(db, "Brand"), 5);
  expectIndexWhole(db);
}

TEST(TextIndex, TakesAReservedIdThatComesAfterTheIndexPassedIt) {
  TempDir dir;
  auto opened = openJournal(dir.file("journal.db"), [] { return kNow; }).value();
  Database& db = opened.db;
  auto rows = RowWriter::prepare(db).value();
  ASSERT_TRUE(rows.write(std::vector<Record>{numbered(10), numbered(30)}));
  indexAll(rows);
  ASSERT_EQ(indexedThrough(db), 30);

  // Reserved before 30 and recorded after it was indexed: indexed at once.
  ASSERT_TRUE(rows.write(std::vector<Record>{numbered(20), numbered(40)}));
  EXPECT_EQ(matches(db, "Brand 20"), 1);
  EXPECT_EQ(matches(db, "Brand 40"), 0);
  indexAll(rows);
  EXPECT_EQ(matches(db, "Brand 40"), 1);
  EXPECT_EQ(matches(db, "Brand"), 4);
  expectIndexWhole(db);
}

TEST(TextIndex, RetentionDeletesIndexedAndUnindexedEntriesAlike) {
  TempDir dir;
  auto opened = openJournal(dir.file("journal.db"), [] { return kNow; }).value();
  Database& db = opened.db;
  auto rows = RowWriter::prepare(db).value();
  std::vector<Record> records;
  for (int i = 1; i <= 10; ++i) records.push_back(typicalEntry(i));
  ASSERT_TRUE(rows.write(records));
  ASSERT_EQ(rows.indexText(6).value(), 6);

  // The oldest 8 go: 6 of them indexed, 2 not.
  while (rows.prune({.keepSince = std::nullopt, .maxEntries = 2}).value() > 0) {
  }
  EXPECT_EQ(count(db, "SELECT count(*) FROM entries"), 2);
  EXPECT_EQ(matches(db, "Brand"), 0);
  expectIndexWhole(db);
  indexAll(rows);
  EXPECT_EQ(matches(db, "Brand"), 2);
  EXPECT_EQ(indexedThrough(db), 10);
  expectIndexWhole(db);
}

}  // namespace
}  // namespace kestrune::journal
