// The journal's read side: pages of entries newest first with filters, one
// entry with its deliveries, and statistics. It has a connection of its own,
// so it answers from any thread while the writer writes; every filter value
// reaches SQLite as a bound parameter, never as SQL text.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "journal/records.h"
#include "journal/sqlite.h"

namespace kestrune::journal {

// Which entries a page holds; empty texts and absent members match everything.
struct Filter {
  std::optional<int64_t> before{};  // only entries with a smaller id: the next page's key
  int64_t limit = 50;               // 1 to limits::kMaxPageEntries
  std::optional<Outcome> outcome{};
  std::string source{};
  std::string channel{};
  std::string mapping{};  // entries with a delivery for this mapping id
  // In the title or the message, taken literally, letters in either case (for
  // searches under three characters ASCII letters only); at most limits::kMaxSearchBytes.
  std::string text{};
  std::optional<base::Instant> since{};  // received at or after
  std::optional<base::Instant> until{};  // received before
};

struct StoredEntry {
  int64_t id = 0;
  Entry entry{};
};

struct Page {
  // Newest first. In a page, entries leave their raw body and their deliveries
  // their request and response bodies empty; entry() has them.
  std::vector<StoredEntry> entries{};
  std::optional<int64_t> nextBefore{};  // `before` of the next page, when there is one
};

struct RefusedSender {
  std::string source{};
  std::string channel{};
  int64_t count = 0;
  std::string lastAddress{};
  base::Instant lastAt{};
};

struct Stats {
  std::map<Outcome, int64_t> last24h{};  // outcomes without entries are left out
  std::map<Outcome, int64_t> last7d{};
  std::vector<RefusedSender> refused{};  // most recently refused first
  uint64_t dropped = 0;                  // records the writer had no room for
  int64_t databaseBytes = 0;             // the file and its write-ahead log
};

// What the rules for repeating senders remembered, newest first, at most
// limits::kMaxRememberedKeys of each.
struct Remembered {
  std::vector<KeySent> sent{};
  std::vector<KeyAlarm> open{};
};

class Reader {
 public:
  // Reads the journal at `path`, opened at the first query.
  explicit Reader(std::string path) : path_(std::move(path)) {}

  // Entries matching `filter`, newest first; fails for a limit or search text out of range.
  base::Result<Page> list(const Filter& filter);
  // The entry with all it holds, or nothing when there is none with that id.
  base::Result<std::optional<StoredEntry>> entry(int64_t id);
  // The repeat marks and open alarms the journal holds.
  base::Result<Remembered> remembered();
  // The statistics as of `now`; `dropped` is the writer's to fill.
  base::Result<Stats> stats(base::Instant now);
  // The file at the path was replaced: the next query opens it anew.
  void reopen();

 private:
  base::Result<Database*> connection();  // with mu_ held

  std::mutex mu_;
  const std::string path_;
  std::optional<Database> db_;
};

}  // namespace kestrune::journal
