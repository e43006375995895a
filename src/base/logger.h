// The process logger: one line per message on an output stream, prefixed with
// "kestrune " and the UTC date and time; lines of concurrent threads never mix.
#pragma once

#include <mutex>
#include <ostream>
#include <string_view>

#include "base/time.h"

namespace kestrune::base {

class Logger {
 public:
  explicit Logger(std::ostream& out, Clock clock = now);

  // Writes "kestrune YYYY/MM/DD hh:mm:ss <message>", adding a line feed when missing.
  void print(std::string_view message);

  // Prints the message and ends the process with exit status 1.
  [[noreturn]] void fatal(std::string_view message);

 private:
  std::mutex mu_;
  std::ostream& out_;
  Clock clock_;
};

}  // namespace kestrune::base
