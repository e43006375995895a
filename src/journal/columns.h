// How the journal's values sit in its columns: instants and durations as whole
// microseconds, flags as 0 and 1. Internal to journal.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/time.h"

namespace kestrune::journal {

// Microseconds since 1970-01-01T00:00:00Z, rounded down; every Instant fits.
inline int64_t toMicros(base::Instant t) {
  return t.seconds * 1'000'000 + t.nanos / 1'000;
}

inline base::Instant fromMicros(int64_t micros) {
  int64_t seconds = micros / 1'000'000;
  int64_t rest = micros % 1'000'000;
  if (rest < 0) {
    rest += 1'000'000;
    --seconds;
  }
  return {.seconds = seconds, .nanos = static_cast<int32_t>(rest * 1'000)};
}

inline base::Instant minus(base::Instant t, std::chrono::seconds d) {
  return {.seconds = t.seconds - d.count(), .nanos = t.nanos};
}

}  // namespace kestrune::journal
