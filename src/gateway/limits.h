// Every bound of the gateway: the sizes of its caches and the memory that the
// templates of one message may take. Internal to gateway.
#pragma once

#include <cstddef>

namespace kestrune::gateway::limits {

// Shards of each cache; lookups of different texts rarely wait for each other.
inline constexpr size_t kCacheShards = 8;
// Entries per shard: 256 compiled patterns and 256 parsed templates in all,
// far more than a configuration holds.
inline constexpr size_t kPatternsPerShard = 32;
inline constexpr size_t kTemplatesPerShard = 32;
// Longer texts (previews of arbitrary input) are compiled anew each time, so
// that the caches stay small whatever passes through them.
inline constexpr size_t kMaxCachedTextBytes = size_t{16} << 10;

// What every template of one message together may build and print, over all its
// mappings: a stored template that multiplies a sender's data stays this small,
// and many such messages at once stay well below the memory of a small machine.
inline constexpr size_t kTemplateBytesPerMessage = size_t{1} << 20;

// The rules for repeating senders remember at most this many repeat marks and open
// alarms each (keys come from senders' data), dropping those whose time has passed
// first, then the oldest; as many as the journal keeps of each.
inline constexpr size_t kMaxRepeatMarks = 100'000;
inline constexpr size_t kMaxOpenAlarms = 100'000;

}  // namespace kestrune::gateway::limits
