// The simulator as a running server: the down time with nothing listening on
// the port, then the listener, the start-up lines and serving until stopped.
// Signals and the exit status are the program's business.
#pragma once

#include <stop_token>

#include "base/error.h"
#include "divera_sim/console.h"
#include "divera_sim/options.h"
#include "divera_sim/simulator.h"
#include "http/server.h"

namespace kestrune::sim {

class Runner {
 public:
  // `simulator` and `console` must outlive the runner; `options` are the simulator's.
  Runner(Options options, Simulator& simulator, Console& console);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Waits out the down time, listens on the configured address, prints the start-up
  // lines and serves until stop(); fails when listening or serving fails. Call once.
  base::Status run();

  // Makes run() return soon, during the down time as well; safe from any thread, at any time.
  void stop();

 private:
  Options options_;
  const Simulator& simulator_;
  Console& console_;
  std::stop_source stop_;
  http::Server server_;
};

}  // namespace kestrune::sim
