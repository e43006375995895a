// Every limit and time of the simulator, in one place.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::sim::limits {

using namespace std::chrono_literals;

// Longest fixed delay the command line accepts; longer ones are typing errors.
inline constexpr std::chrono::milliseconds kMaxDelay = 10min;
// Time a reply may take to be written beyond the fixed delay.
inline constexpr std::chrono::milliseconds kReplyWriteTime = 30s;
// Bytes of a received body that are printed; the rest is summarised by its size.
inline constexpr size_t kPrintedBodyBytes = 8192;

}  // namespace kestrune::sim::limits
