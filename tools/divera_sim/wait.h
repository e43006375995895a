// Waiting that a client's departure or a shutdown cuts short, for the simulator's
// delays, stalls and down time.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

namespace kestrune::sim {

// Returns once `stop` fires or `duration` has passed; nullopt waits for `stop` alone.
void waitFor(std::stop_token stop, std::optional<std::chrono::milliseconds> duration);

}  // namespace kestrune::sim
