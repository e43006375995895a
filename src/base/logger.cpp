#include "base/logger.h"

#include <cstdlib>
#include <string>

namespace kestrune::base {

Logger::Logger(std::ostream& out, Clock clock) : out_(out), clock_(std::move(clock)) {}

void Logger::print(std::string_view message) {
  std::string line = "kestrune ";
  line += formatLogStamp(clock_());
  line += ' ';
  line += message;
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

void Logger::fatal(std::string_view message) {
  print(message);
  // Other threads may still be serving; leave without running static destructors under them.
  std::_Exit(1);
}

}  // namespace kestrune::base
