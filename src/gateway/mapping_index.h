// The enabled mappings of one configuration snapshot with their patterns compiled
// and their templates parsed once, so that testing a message against a thousand
// mappings costs about what a few cost: all channel patterns are searched together
// in one pass over the channel, the title and message patterns are kept compiled;
// and the snapshot's time zone, looked up once. The dispatcher keeps the index of the current
// snapshot in a MappingIndexCache, made when the store installs the snapshot.
// Internal to gateway.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/time_zone.h"
#include "config/config.h"
#include "config/snapshot_cache.h"
#include "gateway/payload.h"
#include "model/model.h"

namespace kestrune::gateway {

class MappingIndex {
 public:
  // Compiles the patterns of the enabled mappings of `cfg`.
  explicit MappingIndex(std::shared_ptr<const config::Config> cfg);

  MappingIndex(const MappingIndex&) = delete;
  MappingIndex& operator=(const MappingIndex&) = delete;

  // The enabled mappings for which matches() holds, in mapping order; they
  // belong to config().
  std::vector<const config::Mapping*> matching(const model::InboundMessage& message) const;

  // The parsed templates of `mapping`, one of those matching() returns.
  const MappingTemplates& templatesOf(const config::Mapping& mapping) const {
    return templates_[static_cast<size_t>(&mapping - cfg_->Mappings->data())];
  }

  // The zone templates of this snapshot render times in.
  const base::TimeZone& zone() const { return zone_; }

  // The snapshot the index was made of.
  const std::shared_ptr<const config::Config>& config() const { return cfg_; }

 private:
  struct Entry {
    const config::Mapping* mapping;
    std::unique_ptr<const RE2> channel, title, message;  // null for an empty pattern
    bool channelInSet = false;                           // decided by channels_
  };

  // Whether the entry passes every test but the channel pattern, and that one too
  // unless `channelKnown` says the set found it to match.
  bool admits(const Entry& entry, const std::string& channel, const model::InboundMessage& message,
              bool channelKnown) const;

  // The entries whose channel pattern the set finds in `channel`, ascending; valid until
  // the calling thread's next search. Null when there is no set or it failed.
  const std::vector<int>* channelHits(const std::string& channel) const;

  const uint64_t id_;  // unique in the process, so that nothing kept for another index applies here
  std::shared_ptr<const config::Config> cfg_;
  // A document is validated when it is saved, not when it is read: a zone edited
  // into the file by hand that the database lacks falls back to the machine's.
  base::TimeZone zone_;
  std::vector<Entry> entries_;
  std::vector<MappingTemplates> templates_;  // by position in the mapping list; enabled ones only
  std::unique_ptr<RE2::Set> channels_;       // null when no set could be built
  std::vector<size_t> entryOfSetIndex_;      // the entry of each pattern in channels_
  std::vector<size_t> unindexed_;            // entries whose channel the set does not decide
};

// The indexes of the newest snapshots asked for, so that all messages on one snapshot
// share one index; safe for use from many threads at once.
class MappingIndexCache : public config::SnapshotCache<MappingIndex> {
 public:
  MappingIndexCache();
};

}  // namespace kestrune::gateway
