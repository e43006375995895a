// Every bound of the gateway: the sizes of its caches and the memory that the
// templates of one message may take. Internal to gateway.
#pragma once

#include <chrono>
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

// Room for the template data of a typical message (its Raw converted); a larger one
// takes more from the heap.
inline constexpr size_t kTemplateDataArenaBytes = 4096;

// Room for a typical payload, built in a buffer of its own; a larger one takes more from the heap.
inline constexpr size_t kPayloadArenaBytes = 4096;

// ---- The outbox's worker ----
// The wait after the first failed attempt, doubled after each further one up to
// the cap, and the part of it that jitter may take off.
inline constexpr std::chrono::milliseconds kFirstRetryDelay = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kMaxRetryDelay = std::chrono::minutes(5);
inline constexpr double kRetryJitter = 0.2;
// A Retry-After beyond this is taken for this: the window decides the rest.
inline constexpr std::chrono::milliseconds kMaxRetryAfter = std::chrono::hours(1);
// How often an idle worker looks at the outbox without being told to; while the
// service runs dry; after the outbox could not be read.
inline constexpr std::chrono::milliseconds kOutboxIdlePoll = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kOutboxDryRunPoll = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kOutboxFaultPoll = std::chrono::seconds(1);
// Finished messages stay this long (the page counts those expired in the last day)
// and are looked for this often, in at most this many batches at a time.
inline constexpr std::chrono::hours kOutboxKeepFinished{7 * 24};
inline constexpr std::chrono::minutes kOutboxPruneInterval{10};
inline constexpr int kOutboxPruneBatches = 20;

}  // namespace kestrune::gateway::limits
