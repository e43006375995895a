/*
 * Runs a thread that wakes once per interval, takes the journal's count of newly dropped records
 * and logs it beside the running total.
 */
#include "httpserver/dropped_report.h"

#include <condition_variable>
#include <mutex>
#include <string>

namespace kestrune::httpserver {

DroppedReport::DroppedReport(journal::Journal& journal, base::Logger& logger,
                             std::chrono::milliseconds interval)
    : thread_([&journal, &logger, interval](std::stop_token stop) {
        // Guards no shared data; the condition variable just needs a held lock to wait on.
        std::mutex mu;
        std::condition_variable_any wake;  // only the stop wakes it early
        std::unique_lock lock(mu);
        for (;;) {
          // The predicate stays false, so a spurious wakeup resumes the wait instead of reporting
          // early.
          wake.wait_for(lock, stop, interval, [] { return false; });
          if (stop.stop_requested()) return;
          if (const uint64_t dropped = journal.takeDropped(); dropped > 0) {
            logger.print("journal: " + std::to_string(dropped) +
                         " records dropped for want of room since the last report, " +
                         std::to_string(journal.dropped()) + " in all");
          }
        }
      }) {}

}  // namespace kestrune::httpserver
