/*
 * Takes the time before locking, so stamps of concurrent lines may be slightly out of order.
 */
#include "divera_sim/console.h"

namespace kestrune::sim {

void Console::print(std::string_view line) {
  const std::string stamp = base::formatLogStamp(clock_());
  const std::lock_guard lock(mu_);
  out_ << "divera-sim " << stamp << ' ' << line << std::endl;
}

}  // namespace kestrune::sim
