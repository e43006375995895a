// What the dispatcher remembers between messages for the rules of repeating senders:
// when each mapping last sent each key (a digest), the Divera requests of each mapping
// in the last hour, and the alarms created per key that are still open. Deciding and
// recording happen under one lock, so two equal messages at once are sent once. What
// must outlive a restart goes to the journal (persist), from which it is loaded again.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "config/config.h"
#include "journal/queries.h"
#include "journal/records.h"

namespace kestrune::gateway {

// Why a matched mapping sends nothing.
enum class Hold { None, Repeated, Capped };

// The answer for one mapping and key.
struct Admission {
  Hold hold = Hold::None;
  // Repeated: when the key may be sent again. Capped: when a request is free again.
  base::Instant until{};
  // Capped: this is the first time in an hour, worth one line in the log.
  bool logCap = false;
  // Admitted: when, and the key's previous mark, which release() puts back.
  base::Instant at{};
  std::optional<base::Instant> previous{};

  bool admitted() const { return hold == Hold::None; }
};

// A mapping held back by its cap, for the overview.
struct CappedMapping {
  std::string mappingId;
  base::Instant since;  // the first delivery held back in this stretch
  base::Instant until;  // when a request is free again
};

class RuleMemory {
 public:
  struct Hooks {
    base::Clock clock = base::now;
    // Called with each repeat mark and open alarm that is to outlive a restart.
    std::function<void(journal::Record)> persist{};
  };

  // Starts from what the journal remembered.
  explicit RuleMemory(const journal::Remembered& remembered, Hooks hooks);
  RuleMemory() : RuleMemory(journal::Remembered{}, Hooks{}) {}

  // Whether `mapping` may send the message with key digest `key` now (a repeat within
  // its window is held back, then a request beyond its hourly cap) and, when it may,
  // counts the request and marks the key in the same step.
  Admission admit(const config::Mapping& mapping, std::string_view key);
  // What admit() would answer, changing nothing.
  Admission peek(const config::Mapping& mapping, std::string_view key) const;
  // Takes back an admitted send of mapping `mappingId` that never reached Divera, so
  // that the sender's next try is not held back as a repeat; the request still counts
  // against the cap. A later mark of the key stands.
  void release(std::string_view mappingId, std::string_view key, const Admission& admitted);

  // Remembers that mapping `mappingId` created alarm `id` for `key`.
  void opened(std::string_view mappingId, std::string_view key, int64_t id);
  // The newest alarm created for `key` that is still open.
  std::optional<int64_t> newestOpen(std::string_view key) const;
  // Forgets alarm `id` of `key`: it was closed, or Divera no longer knows it.
  void closed(std::string_view key, int64_t id);

  // The mappings whose cap held back a delivery within the last hour.
  std::vector<CappedMapping> capped() const;

 private:
  struct Mark {
    int64_t sentUs;
    int64_t windowUs;  // the mapping's window when it was sent, for sweeping
  };
  struct Requests {
    std::deque<int64_t> atUs;          // admitted requests within the last hour, oldest first
    std::optional<int64_t> heldSince;  // first delivery held back in this stretch
    int64_t lastHeldUs = 0;
    std::optional<int64_t> loggedUs;  // when the cap was last logged
  };
  struct OpenAlarm {
    int64_t id;
    int64_t createdUs;
  };

  int64_t nowUs() const;
  Admission decide(const config::Mapping& mapping, const std::string& markKey, int64_t now) const;
  // Drops marks whose window has passed once there are too many (mu_ held).
  void sweepMarks(int64_t now);
  void persist(journal::Record record) const;

  const Hooks hooks_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Mark> marks_;                   // mapping id, '\n', key digest
  std::unordered_map<std::string, Requests> requests_;            // by mapping id
  std::unordered_map<std::string, std::vector<OpenAlarm>> open_;  // by key digest, oldest first
  size_t openCount_ = 0;
};

}  // namespace kestrune::gateway
