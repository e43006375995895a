#include "gateway/mapping_index.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <string>
#include <utility>

#include "base/pattern.h"
#include "gateway/pattern.h"

namespace kestrune::gateway {
namespace {

// The compiled `pattern`, or null when it is empty; `broken` is set when it does not compile.
std::unique_ptr<const RE2> compile(const std::string& pattern, bool& broken) {
  if (pattern.empty()) return nullptr;
  auto re = std::make_unique<const RE2>(pattern, base::patternOptions());
  if (!re->ok()) broken = true;
  return re;
}

// Senders post to a few channels over and over, and RE2's set allocates for every
// search that reports which patterns matched: each thread remembers the entries the
// set found for the last channel it searched, with the index that searched it.
struct ChannelHits {
  uint64_t index = 0;  // MappingIndex::id_; 0 for none
  std::string channel;
  std::vector<int> entries;  // ascending
};
thread_local ChannelHits lastHits;

std::atomic<uint64_t> nextIndexId{1};

}  // namespace

MappingIndex::MappingIndex(std::shared_ptr<const config::Config> cfg)
    : id_(nextIndexId.fetch_add(1, std::memory_order_relaxed)),
      cfg_(std::move(cfg)),
      zone_(base::TimeZone::named(cfg_->Server.TimeZone).value_or(base::TimeZone::machine())) {
  if (!cfg_->Mappings) return;
  templates_.resize(cfg_->Mappings->size());
  auto set = std::make_unique<RE2::Set>(base::patternOptions(), RE2::UNANCHORED);
  for (const config::Mapping& mapping : *cfg_->Mappings) {
    if (!mapping.Enabled) continue;
    Entry entry{.mapping = &mapping};
    bool broken = false;
    entry.channel = compile(mapping.ChannelRegex, broken);
    entry.title = compile(mapping.TitleRegex, broken);
    entry.message = compile(mapping.MessageRegex, broken);
    if (broken) continue;  // a pattern that does not compile: the mapping matches nothing
    templates_[static_cast<size_t>(&mapping - cfg_->Mappings->data())] = parseTemplates(mapping);
    // Set indices count up from 0 in the order of adding.
    entry.channelInSet = entry.channel && set->Add(mapping.ChannelRegex, nullptr) >= 0;
    (entry.channelInSet ? entryOfSetIndex_ : unindexed_).push_back(entries_.size());
    entries_.push_back(std::move(entry));
  }
  if (!entryOfSetIndex_.empty() && set->Compile()) {
    channels_ = std::move(set);
    return;
  }
  // No pattern for a set, or too large a set to compile: each channel pattern is searched on its own.
  for (Entry& entry : entries_) entry.channelInSet = false;
  entryOfSetIndex_.clear();
  unindexed_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) unindexed_.push_back(i);
}

bool MappingIndex::admits(const Entry& entry, const std::string& channel,
                          const model::InboundMessage& message, bool channelKnown) const {
  if (!admitsSourceAndPriority(*entry.mapping, message)) return false;
  if (entry.channel && !channelKnown && !RE2::PartialMatch(channel, *entry.channel)) return false;
  if (entry.title && !searchText(*entry.title, message.Title)) return false;
  return !entry.message || searchText(*entry.message, message.Message);
}

std::vector<const config::Mapping*> MappingIndex::matching(const model::InboundMessage& message) const {
  std::string storage;
  const std::string& channel = validText(message.Channel, storage);
  std::vector<const config::Mapping*> out;
  const std::vector<int>* found = channelHits(channel);
  if (found == nullptr) {
    // No set, or it ran out of memory: every entry is tested on its own.
    for (const Entry& entry : entries_) {
      if (admits(entry, channel, message, false)) out.push_back(entry.mapping);
    }
    return out;
  }
  // The set's hits and the entries it does not decide, merged in mapping order.
  auto hit = found->begin();
  auto other = unindexed_.begin();
  while (hit != found->end() || other != unindexed_.end()) {
    const bool fromSet =
        other == unindexed_.end() || (hit != found->end() && static_cast<size_t>(*hit) < *other);
    const Entry& entry = entries_[fromSet ? static_cast<size_t>(*hit++) : *other++];
    // A hit of the set is known to match its channel.
    if (admits(entry, channel, message, fromSet)) out.push_back(entry.mapping);
  }
  return out;
}

const std::vector<int>* MappingIndex::channelHits(const std::string& channel) const {
  ChannelHits& last = lastHits;
  if (last.index == id_ && last.channel == channel) return &last.entries;
  last.index = 0;  // until the search below has filled it in
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  if (!channels_ || (!channels_->Match(channel, &last.entries, &error) && error.kind != RE2::Set::kNoError)) {
    return nullptr;
  }
  for (int& index : last.entries) index = static_cast<int>(entryOfSetIndex_[static_cast<size_t>(index)]);
  std::sort(last.entries.begin(), last.entries.end());
  last.channel = channel;
  last.index = id_;
  return &last.entries;
}

MappingIndexCache::MappingIndexCache()
    : SnapshotCache([](const std::shared_ptr<const config::Config>& cfg) {
        return std::make_shared<const MappingIndex>(cfg);
      }) {}

}  // namespace kestrune::gateway
