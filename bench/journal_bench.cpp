// Fills a journal with 100,000 typical entries through the writer and times
// what the history page asks of it: the newest 50, a text search, the other
// filters and the statistics. Prints the file size and the write rate too,
// and what the writer alone sustains with entries as the service leaves them:
// into an empty journal, and at its bound, where each new entry costs an old one.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"
#include "journal/limits.h"
#include "journal/queries.h"

namespace {

using namespace kestrune;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;
constexpr int kBurst = 5'000;  // recorded, then flushed: the queue holds 10,000
constexpr int kRuns = 50;

// Texts joined by appending: g++ 12 warns falsely (-Wrestrict) on "literal" + std::string.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (out += ... += parts);
  return out;
}

// About what a webhook alarm leaves: a short title and text, the decoded body,
// one to three Divera requests with their bodies and replies.
journal::Entry typicalEntry(int n, base::Instant at) {
  const std::string id = std::to_string(n);
  const std::string objectId = std::to_string(900000 + n);
  journal::Entry e{.receivedAt = at,
                   .source = n % 3 == 0 ? "ntfy" : "webhook",
                   .channel = n % 3 == 0 ? "alarm" : "leitstelle",
                   .title = concat("Brand ", id, " – Rauchentwicklung"),
                   .message = concat("Einsatz ", id,
                                     ": Rauchentwicklung im Keller eines Wohnhauses, Personen "
                                     "möglicherweise in Gefahr. Anfahrt über die Hauptstraße."),
                   .address = concat("Musterstraße ", std::to_string(n % 200), ", 12345 Musterstadt"),
                   .priority = 4,
                   .senderAddress = concat("192.0.2.", std::to_string(n % 250), ":51000"),
                   .bodySize = 310,
                   .raw = {.text = concat(R"({"title":"Brand )", id,
                                          R"(","message":"Rauchentwicklung im Keller eines Wohnhauses",)"
                                          R"("priority":4,"address":"Musterstraße 1, 12345 Musterstadt",)"
                                          R"("tags":["fire"]})")},
                   .outcome = n % 20 == 0 ? journal::Outcome::Failed : journal::Outcome::Delivered,
                   .replyStatus = n % 20 == 0 ? 502 : 200,
                   .duration = std::chrono::milliseconds(180)};
  for (int d = 0; d < 1 + n % 3; ++d) {
    e.deliveries.push_back({.mappingId = concat("m", std::to_string(d)),
                            .mappingName = concat("Alarm Löschzug ", std::to_string(d)),
                            .kind = journal::DeliveryKind::Alarm,
                            .method = "POST",
                            .path = "/api/v2/alarms",
                            .requestBody = concat(R"({"Alarm":{"title":"Brand )", id,
                                                  R"(","text":"Rauchentwicklung im Keller",)"
                                                  R"("address":"Musterstraße 1","priority":1,)"
                                                  R"("group":[101,102],"notification_type":3}})"),
                            .status = 200,
                            .response = concat(R"({"success":true,"data":{"id":)", objectId, "}}"),
                            .objectId = 900000 + n,
                            .duration = std::chrono::milliseconds(150)});
  }
  return e;
}

// Polls `sql` on the journal at `path` until it yields 1; returns the seconds that took.
double waitFor(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::exit(1);
  const auto holds = [&] {
    sqlite3_stmt* statement = nullptr;
    bool yes = false;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      yes = sqlite3_column_int64(statement, 0) == 1;
    sqlite3_finalize(statement);
    return yes;
  };
  const auto start = Clock::now();
  // Seldom enough that the polls do not keep the writer's log from being checkpointed.
  while (!holds()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sqlite3_close(db);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double indexCaughtUp(const std::string& path) {
  return waitFor(path, "SELECT (SELECT through FROM entry_text_indexed) >= (SELECT max(id) FROM entries)");
}

std::unique_ptr<journal::Journal> openOrExit(const std::string& path) {
  auto opened = journal::Journal::open(path, {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
  return std::move(*opened);
}

// Records `total` entries of the service's shape in bursts the queue holds, each
// flushed before the next; returns the seconds that took.
double writeAlone(journal::Journal& j, int total) {
  constexpr int kQueueBurst = 8'000;
  const base::Instant now = base::now();
  const auto start = Clock::now();
  for (int n = 0; n < total; ++n) {
    journal::Entry e = typicalEntry(n, now);
    e.deliveries.resize(1);  // a dry-run alarm that one rule of ten matched
    j.record(std::move(e));
    if (n % kQueueBurst == kQueueBurst - 1 || n == total - 1) {
      if (auto status = j.flush(); !status) {
        std::fprintf(stderr, "flush: %s\n", status.error().text().c_str());
        std::exit(1);
      }
    }
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The writer alone: entries written in bursts, the index filled behind them, and at
// the bound, retention deleting as many old entries as came.
void writerAlone(const std::filesystem::path& dir) {
  const std::string path = (dir / "alone.db").string();
  std::printf("the writer alone, entries of a dry-run alarm (one delivery), %d in bursts of 8,000:\n",
              kEntries);
  auto j = openOrExit(path);
  const double fresh = writeAlone(*j, kEntries);
  const double freshIndex = indexCaughtUp(path);
  std::printf("  %-40s %.0f entries/s written, indexed %.2f s later: %.0f entries/s with the index\n",
              "into an empty journal", kEntries / fresh, freshIndex, kEntries / (fresh + freshIndex));
  const double full = writeAlone(*j, kEntries);
  const double fullIndex = indexCaughtUp(path);
  const uint64_t dropped = j->dropped();
  // Retention looks once a minute; opened anew, the journal starts with it.
  j.reset();
  j = openOrExit(path);
  const double pruned = waitFor(path, "SELECT count(*) <= 100000 FROM entries");
  std::printf(
      "  %-40s %.0f entries/s written, indexed %.2f s later, as many old ones deleted in %.2f s:\n"
      "  %-40s %.0f entries/s with all work (%llu dropped in all)\n",
      "into a journal at its bound of 100,000", kEntries / full, fullIndex, pruned, "",
      kEntries / (full + fullIndex + pruned), static_cast<unsigned long long>(dropped));
}

struct Timing {
  double median_ms;
  double max_ms;
  size_t rows;
};

template <class Query>
Timing timeQuery(Query query) {
  std::vector<double> ms;
  size_t rows = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    rows = query();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back(), rows};
}

size_t listed(const journal::Journal& j, const journal::Filter& filter) {
  auto page = j.list(filter);
  if (!page) {
    std::fprintf(stderr, "query failed: %s\n", page.error().text().c_str());
    std::exit(1);
  }
  return page->entries.size();
}

void report(const char* what, const Timing& t) {
  std::printf("  %-44s median %7.3f ms, slowest %7.3f ms (%zu entries)\n", what, t.median_ms, t.max_ms,
              t.rows);
}

// Takes the newest entries out of the text index, as a long burst leaves them, and
// times the searches that must read those one by one.
void searchBehindTheIndex(const std::string& path) {
  const int64_t unindexed = journal::limits::kMaxUnindexedEntries;
  sqlite3* db = nullptr;
  const std::string reindex =
      "INSERT INTO entry_text (entry_text) VALUES ('delete-all');"
      "INSERT INTO entry_text (rowid, title, message) SELECT id, title, message FROM entries WHERE id <= " +
      std::to_string(kEntries - unindexed) +
      ";"
      "UPDATE entry_text_indexed SET through = " +
      std::to_string(kEntries - unindexed) + ";";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, reindex.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "reindex: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
  sqlite3_close(db);
  journal::Reader reader(path);
  const auto search = [&](const char* text) {
    auto page = reader.list({.text = text});
    if (!page) {
      std::fprintf(stderr, "query failed: %s\n", page.error().text().c_str());
      std::exit(1);
    }
    return page->entries.size();
  };
  std::printf("the same journal with its newest %lld entries not yet indexed (the most a burst leaves):\n",
              static_cast<long long>(unindexed));
  report("text search, found everywhere (\"Rauch\")", timeQuery([&] { return search("rauch"); }));
  report("text search, found once (\"Brand 4711 \")", timeQuery([&] { return search("Brand 4711 "); }));
  report("text search, found nowhere", timeQuery([&] { return search("Hochwasser"); }));
}

}  // namespace

int main() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-journal-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(pattern.data());
  const std::string path = (dir / "journal.db").string();
  auto opened = journal::Journal::open(path, {});
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    return 1;
  }
  journal::Journal& j = **opened;

  const base::Instant start = base::now();
  const auto writeStart = Clock::now();
  for (int n = 0; n < kEntries; ++n) {
    // One entry every 20 s: all within the default retention of 30 days, 4,320 in the last 24 hours.
    j.record(typicalEntry(n, {.seconds = start.seconds - (kEntries - n) * 20LL, .nanos = 0}));
    if (n % kBurst == kBurst - 1) {
      if (auto status = j.flush(); !status) {
        std::fprintf(stderr, "flush: %s\n", status.error().text().c_str());
        return 1;
      }
    }
  }
  const double writeSeconds = std::chrono::duration<double>(Clock::now() - writeStart).count();
  const double indexSeconds = indexCaughtUp(path);

  std::printf("journal with %d typical entries (1 to 3 deliveries each):\n", kEntries);
  std::printf("  written at %.0f entries/s in bursts of %d (%.2f s, %llu transactions, %llu dropped)\n",
              kEntries / writeSeconds, kBurst, writeSeconds,
              static_cast<unsigned long long>(j.transactions()),
              static_cast<unsigned long long>(j.dropped()));
  std::printf("  the text index caught up %.2f s after the last burst\n", indexSeconds);
  auto stats = j.stats();
  if (!stats) {
    std::fprintf(stderr, "stats: %s\n", stats.error().text().c_str());
    return 1;
  }
  const auto wal = static_cast<double>(std::filesystem::file_size(path + "-wal"));
  std::printf("  file size %.1f MiB, %.0f bytes per entry (of which the write-ahead log %.1f MiB)\n",
              stats->databaseBytes / 1048576.0, static_cast<double>(stats->databaseBytes) / kEntries,
              wal / 1048576.0);

  report("newest 50", timeQuery([&] { return listed(j, {.limit = 50}); }));
  report("newest 50 on page 100 (keyset)",
         timeQuery([&] { return listed(j, {.before = 95'000, .limit = 50}); }));
  report("text search, found everywhere (\"Rauch\")",
         timeQuery([&] { return listed(j, {.text = "rauch"}); }));
  report("text search, found once (\"Brand 4711 \")",
         timeQuery([&] { return listed(j, {.text = "Brand 4711 "}); }));
  report("text search, found nowhere", timeQuery([&] { return listed(j, {.text = "Hochwasser"}); }));
  report("outcome failed", timeQuery([&] { return listed(j, {.outcome = journal::Outcome::Failed}); }));
  report("source ntfy", timeQuery([&] { return listed(j, {.source = "ntfy"}); }));
  report("mapping m2 (every third entry)", timeQuery([&] { return listed(j, {.mapping = "m2"}); }));
  report("mapping nobody has", timeQuery([&] { return listed(j, {.mapping = "m9"}); }));
  report("last 24 hours", timeQuery([&] {
           return listed(j, {.since = base::Instant{start.seconds - 86400, 0}});
         }));
  report("statistics", timeQuery([&] {
           auto s = j.stats();
           return s ? s->last7d.size() : 0;
         }));

  opened->reset();
  searchBehindTheIndex(path);
  writerAlone(dir);
  std::filesystem::remove_all(dir);
  return 0;
}
