// Every limit and time of the simulator, in one place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestrune::sim::limits {

using namespace std::chrono_literals;

// Longest duration the command line accepts (-delay, -down-for); longer ones are typing errors.
inline constexpr std::chrono::milliseconds kMaxDuration = 10min;
// Time a reply may take to be written beyond the fixed delay.
inline constexpr std::chrono::milliseconds kReplyWriteTime = 30s;
// Bytes of a received body that are printed; the rest is summarised by its size.
inline constexpr size_t kPrintedBodyBytes = 8192;
// Largest Retry-After the command line accepts: a day, beyond what any client waits.
inline constexpr int64_t kMaxRetryAfterS = 86400;
// The statuses -fail-status accepts: those that tell a client its request failed.
inline constexpr int kMinFailStatus = 400;
inline constexpr int kMaxFailStatus = 599;

}  // namespace kestrune::sim::limits
