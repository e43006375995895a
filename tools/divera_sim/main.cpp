// kestrune-divera-sim: a stand-in for the Divera 24/7 web API, for development
// and the demo. It serves until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "divera_sim/account.h"
#include "divera_sim/console.h"
#include "divera_sim/options.h"
#include "divera_sim/runner.h"
#include "divera_sim/simulator.h"

namespace sim = kestrune::sim;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto commandLine = sim::parseCommandLine(args);
  if (!commandLine) {
    std::cerr << commandLine.error().text() << '\n' << sim::usage();
    return 2;
  }
  if (commandLine->help) {
    std::cerr << sim::usage();
    return 0;
  }
  const sim::Options& options = commandLine->options;

  // Blocked before any thread starts, so that every thread inherits the mask and
  // the signals reach only the sigwait below. A SIGINT ignored by whoever started
  // us (a script running us in the background) stays ignored, as is the custom.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  struct sigaction inherited {};
  if (sigaction(SIGINT, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
    sigaddset(&stopSignals, SIGINT);
  }
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::Console console(std::cout);
  sim::Simulator simulator(options, sim::sampleAccount(), console);
  sim::Runner runner(options, simulator, console);
  std::optional<kestrune::base::Status> served;
  std::thread serving([&] {
    served = runner.run();
    // Wakes the sigwait when serving ended on its own.
    kill(getpid(), SIGTERM);
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  runner.stop();
  serving.join();
  if (!*served) {
    std::cerr << "divera-sim: " << served->error().text() << '\n';
    return 1;
  }
  console.print("stopped");
  return 0;
}
