#include "journal/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

std::vector<int64_t> ids(const Page& page) {
  std::vector<int64_t> out;
  for (const StoredEntry& e : page.entries) out.push_back(e.id);
  return out;
}

// Seven entries, ids 1 to 7 in the order below, received an hour apart (the
// last one now), chosen so that each filter tells some apart.
class JournalQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = Journal::open(dir_.file("journal.db"), {}, {.clock = [] { return kNow; }}).value();
    const auto add = [&](const char* source, const char* channel, const char* title, const char* message,
                         Outcome outcome, std::vector<const char*> mappings) {
      Entry e = typicalEntry(0, 0);
      e.receivedAt = hoursBefore(6 - static_cast<int>(seeded_++));
      e.source = source;
      e.channel = channel;
      e.title = title;
      e.message = message;
      e.outcome = outcome;
      for (const char* m : mappings)
        e.deliveries.push_back({.mappingId = m, .mappingName = "Regel " + std::string(m)});
      journal_->record(std::move(e));
    };
    add("webhook", "ops", "Brand in Halle", "Feuer", Outcome::Delivered, {"m1"});
    add("ntfy", "alarm", "Test 100%", "Probealarm", Outcome::DryRun, {"m2"});
    add("gotify", "default", "under_score", R"(C:\temp)", Outcome::Failed, {"m1", "m2"});
    add("webhook", "ops2", "'; DROP TABLE entries; --", R"(for sure "quoted")", Outcome::NoMatch, {});
    add("webhook", "ops", "brand klein", "BRAND", Outcome::Partial, {"m2"});
    add("ntfy", "alarm", "Wasser", "Keller voll, 100 Liter", Outcome::Delivered, {"m3"});
    add("webhook", "ops", "Übung", "Straße gesperrt", Outcome::Delivered, {"m1"});
    ASSERT_TRUE(journal_->flush());
  }

  TempDir dir_;
  std::unique_ptr<Journal> journal_;
  size_t seeded_ = 0;
};

TEST_F(JournalQueries, FiltersNewestFirst) {
  struct Case {
    const char* name;
    Filter filter;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"no filter", {}, {7, 6, 5, 4, 3, 2, 1}},
      {"outcome", {.outcome = Outcome::Delivered}, {7, 6, 1}},
      {"source", {.source = "ntfy"}, {6, 2}},
      {"source and channel", {.source = "webhook", .channel = "ops"}, {7, 5, 1}},
      {"channel alone", {.channel = "alarm"}, {6, 2}},
      {"mapping", {.mapping = "m2"}, {5, 3, 2}},
      {"mapping nobody has", {.mapping = "m9"}, {}},
      // Three characters and more are looked up in the index, shorter texts read every entry.
      {"text in the title, case ignored", {.text = "BRAND"}, {5, 1}},
      {"text in the message", {.text = "Liter"}, {6}},
      {"a percent sign is literal (not \"100 Liter\")", {.text = "100%"}, {2}},
      {"an underscore is literal (not \"for sure\")", {.text = "r_s"}, {3}},
      {"a backslash is literal", {.text = R"(:\t)"}, {3}},
      {"SQL quotes are only text", {.text = "'; DROP TABLE entries; --"}, {4}},
      {"double quotes are only text", {.text = R"("quoted")"}, {4}},
      {"search operators are only text", {.text = "Feuer OR Wasser"}, {}},
      {"non-ASCII letters in either case", {.text = "übung"}, {7}},
      {"one character: a percent sign is literal", {.text = "%"}, {2}},
      {"one character: an underscore is literal", {.text = "_"}, {3}},
      {"one character: a backslash is literal", {.text = "\\"}, {3}},
      {"two characters, ASCII case ignored", {.text = "BR"}, {5, 1}},
      {"two characters with others before", {.before = 7, .text = "ss"}, {6}},
      {"since is inclusive", {.since = hoursBefore(2)}, {7, 6, 5}},
      {"until is exclusive", {.until = hoursBefore(4)}, {2, 1}},
      {"since and until", {.since = hoursBefore(4), .until = hoursBefore(2)}, {4, 3}},
      {"before", {.before = 4}, {3, 2, 1}},
      {"before with a search in the index", {.before = 5, .text = "brand"}, {1}},
      {"all together",
       {.before = 7, .outcome = Outcome::Delivered, .source = "ntfy", .mapping = "m3", .text = "wasser"},
       {6}},
      {"filters that exclude each other", {.outcome = Outcome::Failed, .source = "ntfy"}, {}},
  };
  // The same answers before the writer indexed the texts, when it indexed some and
  // when it indexed all: the journal's writer is stopped, the test moves the index.
  const std::string path = dir_.file("journal.db");
  journal_.reset();
  auto opened = openJournal(path, [] { return kNow; }).value();
  ASSERT_TRUE(
      opened.db.exec("INSERT INTO entry_text (entry_text) VALUES ('delete-all'); UPDATE entry_text_indexed "
                     "SET through = 0"));
  auto rows = RowWriter::prepare(opened.db).value();
  Reader reader(path);
  struct State {
    const char* name;
    int64_t indexMore;  // entries the index takes in before the cases run
  };
  for (const State& state : {State{"none indexed", 0}, State{"1 to 3 indexed", 3}, State{"all indexed", 4}}) {
    SCOPED_TRACE(state.name);
    if (state.indexMore > 0) {
      ASSERT_EQ(rows.indexText(state.indexMore).value(), state.indexMore);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto page = reader.list(c.filter);
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(ids(*page), c.want);
      EXPECT_FALSE(page->nextBefore);
    }
  }
  // The table survived the hostile texts.
  EXPECT_EQ(ids(reader.list({}).value()).size(), 7u);
}

TEST_F(JournalQueries, PagesWithAKeyUntilTheLast) {
  std::vector<std::vector<int64_t>> pages;
  Filter filter{.limit = 3};
  for (;;) {
    const Page page = journal_->list(filter).value();
    pages.push_back(ids(page));
    if (!page.nextBefore) break;
    filter.before = page.nextBefore;
  }
  EXPECT_EQ(pages, (std::vector<std::vector<int64_t>>{{7, 6, 5}, {4, 3, 2}, {1}}));

  // A page that ends exactly at the last entry says so.
  const Page exact = journal_->list({.before = 4, .limit = 3}).value();
  EXPECT_EQ(ids(exact), (std::vector<int64_t>{3, 2, 1}));
  EXPECT_FALSE(exact.nextBefore);
}

TEST_F(JournalQueries, RefusesALimitOrSearchTextOutOfRange) {
  const Filter bad[] = {
      {.limit = 0},
      {.limit = limits::kMaxPageEntries + 1},
      {.text = std::string(limits::kMaxSearchBytes + 1, 'x')},
  };
  for (const Filter& f : bad) {
    SCOPED_TRACE(f.limit);
    EXPECT_FALSE(journal_->list(f));
  }
  EXPECT_TRUE(
      journal_->list({.limit = limits::kMaxPageEntries, .text = std::string(limits::kMaxSearchBytes, 'x')}));
}

TEST_F(JournalQueries, PagesCarryDeliveriesWithoutBodies) {
  const Page page = journal_->list({.before = 4, .limit = 1}).value();
  ASSERT_EQ(page.entries.size(), 1u);
  const Entry& listed = page.entries[0].entry;
  ASSERT_EQ(listed.deliveries.size(), 2u);
  EXPECT_EQ(listed.deliveries[0].mappingName, "Regel m1");
  EXPECT_EQ(listed.deliveries[1].mappingName, "Regel m2");
  EXPECT_TRUE(listed.raw.text.empty());
  EXPECT_EQ(listed.title, "under_score");

  // The entry itself has everything.
  journal_->record(typicalEntry(8, 1));
  ASSERT_TRUE(journal_->flush());
  const auto full = journal_->entry(8).value();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->entry, typicalEntry(8, 1));
  const Page newest = journal_->list({.limit = 1}).value();
  ASSERT_EQ(newest.entries.size(), 1u);
  EXPECT_TRUE(newest.entries[0].entry.deliveries[0].requestBody.empty());
  EXPECT_TRUE(newest.entries[0].entry.deliveries[0].response.empty());
  EXPECT_EQ(newest.entries[0].entry.deliveries[0].objectId, 4711);
}

TEST_F(JournalQueries, StatsCountOutcomesOfTheLastDayAndWeek) {
  Entry old = typicalEntry(9);
  old.receivedAt = hoursBefore(3 * 24);
  old.outcome = Outcome::Failed;
  journal_->record(old);
  Entry ancient = typicalEntry(10);
  ancient.receivedAt = hoursBefore(8 * 24);
  journal_->record(ancient);
  ASSERT_TRUE(journal_->flush());

  const Stats stats = journal_->stats().value();
  EXPECT_EQ(stats.last24h, (std::map<Outcome, int64_t>{{Outcome::Delivered, 3},
                                                       {Outcome::DryRun, 1},
                                                       {Outcome::NoMatch, 1},
                                                       {Outcome::Failed, 1},
                                                       {Outcome::Partial, 1}}));
  EXPECT_EQ(stats.last7d.at(Outcome::Failed), 2);
  EXPECT_EQ(stats.last7d.at(Outcome::Delivered), 3);
  EXPECT_TRUE(stats.refused.empty());
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_GT(stats.databaseBytes, 0);
}

}  // namespace
}  // namespace kestrune::journal
