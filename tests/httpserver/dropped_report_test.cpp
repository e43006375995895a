// The log hears of dropped journal records once per interval, and only when some were dropped.
#include "httpserver/dropped_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "support/scratch.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;

TEST(DroppedReport, LogsWhatWasDroppedSinceTheLastReport) {
  testing::TempDir dir;
  auto journal = journal::Journal::open(dir.file("journal.db"), {}).value();
  testing::SharedLog log;
  std::ostream out(&log);
  base::Logger logger(out);
  const DroppedReport report(*journal, logger, 50ms);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.text(), "") << "nothing dropped, nothing said";

  // Far more than the queue holds, faster than any writer commits them.
  for (int i = 0; i < 30'000; ++i) {
    journal->record(
        journal::Entry{.source = "webhook", .title = "Brand " + std::to_string(i), .message = "Halle"});
  }
  const uint64_t dropped = journal->dropped();
  ASSERT_GT(dropped, 0u);
  ASSERT_TRUE(log.waitFor(", " + std::to_string(dropped) + " in all\n", 5s)) << log.text();
  // Each report tells what came since the one before, so the reports add up to all.
  const std::string reports = log.text();
  const std::regex line(
      "journal: (\\d+) records dropped for want of room since the last report, \\d+ in all\n");
  uint64_t told = 0;
  for (auto it = std::sregex_iterator(reports.begin(), reports.end(), line); it != std::sregex_iterator();
       ++it) {
    told += std::stoull((*it)[1]);
  }
  EXPECT_EQ(told, dropped) << reports;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.text(), reports) << "nothing more dropped, nothing more said";
}

}  // namespace
}  // namespace kestrune::httpserver
