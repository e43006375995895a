// Shared pieces of the journal's tests: a fixed clock, typical records, and
// reading a journal file behind the Journal's back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "journal/records.h"
#include "journal/rows.h"
#include "journal/sqlite.h"

namespace kestrune::journal::fixtures {

using namespace std::chrono_literals;

// 2024-05-01T18:04:05Z.
inline constexpr base::Instant kNow{.seconds = 1714586645, .nanos = 0};

inline base::Instant hoursBefore(int hours) {
  return {.seconds = kNow.seconds - hours * 3600LL, .nanos = 0};
}

// An entry as the webhook route would record it, with `deliveries` Divera requests.
inline Entry typicalEntry(int n, int deliveries = 1) {
  Entry entry{.receivedAt = kNow,
              .source = "webhook",
              .channel = "leitstelle",
              .title = "Brand " + std::to_string(n),
              .message = "Rauchentwicklung im Keller, Musterstraße " + std::to_string(n),
              .address = "Musterstraße 1, 12345 Musterstadt",
              .priority = deliveries,
              .senderAddress = "192.0.2.10:51000",
              .bodySize = 120,
              .raw = {.text = R"({"title":"Brand","message":"Rauch"})"},
              .outcome = Outcome::Delivered,
              .replyStatus = 200,
              .duration = 42ms};
  for (int d = 0; d < deliveries; ++d) {
    entry.deliveries.push_back({.mappingId = "m" + std::to_string(d),
                                .mappingName = "Regel " + std::to_string(d),
                                .kind = DeliveryKind::Alarm,
                                .method = "POST",
                                .path = "/api/v2/alarms",
                                .requestBody = R"({"title":"Brand","text":"Rauch"})",
                                .status = 200,
                                .response = R"({"success":true,"data":{"id":4711}})",
                                .objectId = 4711,
                                .duration = 30ms});
  }
  return entry;
}

// Brings the text index up to date, as the writer does when it has time.
inline void indexAll(RowWriter& rows) {
  for (;;) {
    auto indexed = rows.indexText(10'000);
    ASSERT_TRUE(indexed) << indexed.error().text();
    if (*indexed == 0) return;
  }
}

// A connection of the test's own to a journal file.
inline Database openFile(const std::string& path) {
  auto db = Database::open(path, Database::Mode::ReadWrite);
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

inline int64_t count(Database& db, const std::string& sql) {
  auto n = db.queryInt64(sql);
  EXPECT_TRUE(n) << n.error().text();
  return n.value_or(-1);
}

// Polls `condition` until it holds or `limit` passes; for what the writer does on its own time.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace kestrune::journal::fixtures
