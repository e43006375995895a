// Every size limit, interval and count of the journal, in one place. Internal
// to journal except where a header names one in its contract.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kestrune::journal::limits {

using namespace std::chrono_literals;

// ---- What a record keeps ----
// Title and message of an entry.
inline constexpr size_t kMaxTextBytes = size_t{8} << 10;
// The sender's decoded body as JSON, and each Divera request body and reply.
inline constexpr size_t kMaxBodyBytes = size_t{64} << 10;
// Every other text a record carries (names, addresses, paths, error texts): outside
// input must not make single rows grow without bound.
inline constexpr size_t kMaxFieldBytes = size_t{1} << 10;
// Room for the redacted copy of a typical sender's body, made on the stack before it
// is written; a larger body takes more from the heap.
inline constexpr size_t kRedactionArenaBytes = 4096;

// ---- The writer ----
// Records waiting for the writer thread; beyond it record() drops and counts.
inline constexpr size_t kQueueCapacity = 10'000;
// Records committed in one transaction at most, and the longest a record waits
// for companions before its batch is committed.
inline constexpr size_t kMaxBatchRecords = 1'000;
inline constexpr std::chrono::milliseconds kBatchInterval = 100ms;
// Entries added to the text index in one step, between batches. Indexing an entry
// costs about as much as writing it, so a step is kept to what the queue can
// cover for: at full load it fills with a few thousand records meanwhile.
inline constexpr int64_t kIndexStepEntries = 2'000;
// What the writer may leave for later while entries come faster than it can index
// and delete: entries not yet indexed, which a search reads one by one (10,000 in
// about 15 ms), and entries beyond the bound of their number (at most half that
// bound again). Beyond either, the writer catches up before it writes more, and
// the queue fills and drops instead of searches slowing and the file growing
// without end.
inline constexpr int64_t kMaxUnindexedEntries = 10'000;
inline constexpr int64_t kMaxEntriesOverBound = 50'000;
// Pages in the write-ahead log after which it is copied back into the database file,
// by a thread of its own (SQLite's default), and the longer log after which the
// writer's connection copies it itself, because the thread could not keep up.
inline constexpr int kCheckpointPages = 1'000;
inline constexpr int kWriterCheckpointPages = 8'000;
// After a failed open or write, the writer tries again this often.
inline constexpr std::chrono::milliseconds kRetryInterval = 1s;
// How long a connection waits for another one's lock before it reports busy.
inline constexpr std::chrono::milliseconds kBusyTimeout = 5s;

// ---- Retention ----
// Rows deleted per transaction, so that deleting never holds the database for long.
inline constexpr int64_t kPruneBatchRows = 500;
// The same while the writer catches up with entries beyond their bound: taking an
// entry out of the text index costs far less in steps of 2,000 than of 500, and a
// step still ends within a tenth of a second.
inline constexpr int64_t kCatchUpPruneRows = 2'000;
// How often the writer looks for entries past their retention.
inline constexpr std::chrono::seconds kRetentionInterval = 60s;
// Refused senders kept at most: strangers choose the channel names they are refused for.
inline constexpr int64_t kMaxRefusedSenders = 1'000;
// Repeat marks and open alarms per key: kept for the longest window a mapping may
// suppress repeats in (a year), and at most this many of each, the newest.
inline constexpr std::chrono::seconds kMaxKeyAge = 365 * 24h;
inline constexpr int64_t kMaxRememberedKeys = 100'000;

// ---- The outbox ----
// Finished messages deleted per prune at most.
inline constexpr int64_t kPruneOutboxMessages = 500;

// ---- Queries ----
inline constexpr int64_t kMaxPageEntries = 200;
// Longer search texts are refused: no title or message is longer.
inline constexpr size_t kMaxSearchBytes = kMaxTextBytes;

}  // namespace kestrune::journal::limits
