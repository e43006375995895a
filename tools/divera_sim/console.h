// The simulator's output: one line per message on a stream, prefixed with
// "divera-sim " and the UTC date and time; lines of concurrent requests never mix.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

#include "base/time.h"

namespace kestrune::sim {

class Console {
 public:
  explicit Console(std::ostream& out, base::Clock clock = base::now) : out_(out), clock_(std::move(clock)) {}

  // Writes "divera-sim YYYY/MM/DD hh:mm:ss <line>" and flushes, so that a pipe sees it at once.
  void print(std::string_view line);

 private:
  std::mutex mu_;
  std::ostream& out_;
  base::Clock clock_;
};

}  // namespace kestrune::sim
