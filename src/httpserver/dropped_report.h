// A thread that tells the log, once a minute, how many journal records were dropped
// for want of room since it last told, and stays silent while none were.
#pragma once

#include <chrono>
#include <thread>

#include "base/logger.h"
#include "httpserver/limits.h"
#include "journal/journal.h"

namespace kestrune::httpserver {

class DroppedReport {
 public:
  // Starts reporting on `journal` to `logger` every `interval`; both must outlive it.
  DroppedReport(journal::Journal& journal, base::Logger& logger,
                std::chrono::milliseconds interval = limits::kDroppedReportInterval);
  // Stops the thread at once; a count not yet reported is not logged.
  ~DroppedReport() = default;
  DroppedReport(const DroppedReport&) = delete;
  DroppedReport& operator=(const DroppedReport&) = delete;

 private:
  std::jthread thread_;
};

}  // namespace kestrune::httpserver
