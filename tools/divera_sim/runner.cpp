#include "divera_sim/runner.h"

#include <string>

#include "divera_sim/account.h"
#include "divera_sim/limits.h"
#include "divera_sim/wait.h"

namespace kestrune::sim {
namespace {

http::Options serverOptions(const Options& options) {
  http::Options out;
  // A delayed reply must still be written; a stalled one never is.
  out.writeTimeout = options.delay + limits::kReplyWriteTime;
  return out;
}

std::string millis(std::chrono::milliseconds duration) {
  return std::to_string(duration.count()) + "ms";
}

}  // namespace

Runner::Runner(Options options, Simulator& simulator, Console& console)
    : options_(std::move(options)),
      simulator_(simulator),
      console_(console),
      server_([&simulator](const http::Request& r) { return simulator.serve(r); }, serverOptions(options_)) {}

base::Status Runner::run() {
  if (options_.downFor.count() > 0) {
    // No socket at all, so that clients meet a refused connection, not a silent one.
    console_.print("down for " + millis(options_.downFor) + ", nothing listens on " + options_.listen);
    waitFor(stop_.get_token(), options_.downFor);
    if (stop_.stop_requested()) return {};
  }
  if (auto status = server_.listen(options_.listen); !status) return status;
  console_.print("listening on " + options_.listen + " (port " + std::to_string(server_.port()) +
                 "), delay " + millis(options_.delay) + ", " + describeModes(options_));
  for (const Unit& unit : simulator_.account().units) {
    console_.print("unit ucr " + std::to_string(unit.ucrID) + ", cluster " + std::to_string(unit.clusterID) +
                   ": " + unit.name);
  }
  // A stop() since the down time ended has stopped the server already, which makes serve() return at once.
  return server_.serve();
}

void Runner::stop() {
  stop_.request_stop();
  server_.stop();
}

}  // namespace kestrune::sim
