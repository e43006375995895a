// The bounds of the caches that keep compiled patterns and parsed templates
// between messages. Internal to gateway.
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

}  // namespace kestrune::gateway::limits
