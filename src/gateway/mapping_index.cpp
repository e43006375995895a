#include "gateway/mapping_index.h"

#include <algorithm>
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

}  // namespace

MappingIndex::MappingIndex(std::shared_ptr<const config::Config> cfg)
    : cfg_(std::move(cfg)),
      zone_(base::TimeZone::named(cfg_->Server.TimeZone).value_or(base::TimeZone::machine())) {
  if (!cfg_->Mappings) return;
  auto set = std::make_unique<RE2::Set>(base::patternOptions(), RE2::UNANCHORED);
  for (const config::Mapping& mapping : *cfg_->Mappings) {
    if (!mapping.Enabled) continue;
    Entry entry{.mapping = &mapping};
    bool broken = false;
    entry.channel = compile(mapping.ChannelRegex, broken);
    entry.title = compile(mapping.TitleRegex, broken);
    entry.message = compile(mapping.MessageRegex, broken);
    if (broken) continue;  // a pattern that does not compile: the mapping matches nothing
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

std::pair<std::vector<size_t>, bool> MappingIndex::candidates(const std::string& channel) const {
  std::vector<int> found;
  RE2::Set::ErrorInfo error{RE2::Set::kNoError};
  if (!channels_ || (!channels_->Match(channel, &found, &error) && error.kind != RE2::Set::kNoError)) {
    std::vector<size_t> all(entries_.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return {std::move(all), false};
  }
  std::vector<size_t> hits;
  hits.reserve(found.size());
  for (const int index : found) hits.push_back(entryOfSetIndex_[static_cast<size_t>(index)]);
  std::sort(hits.begin(), hits.end());
  std::vector<size_t> out;
  out.reserve(hits.size() + unindexed_.size());
  std::merge(hits.begin(), hits.end(), unindexed_.begin(), unindexed_.end(), std::back_inserter(out));
  return {std::move(out), true};
}

std::vector<const config::Mapping*> MappingIndex::matching(const model::InboundMessage& message) const {
  std::string storage;
  const std::string& channel = validText(message.Channel, storage);
  const auto [candidateEntries, setAnswered] = candidates(channel);
  std::vector<const config::Mapping*> out;
  for (const size_t i : candidateEntries) {
    const Entry& entry = entries_[i];
    if (!admitsSourceAndPriority(*entry.mapping, message)) continue;
    // A candidate whose channel the set decided is known to match there.
    const bool channelKnown = setAnswered && entry.channelInSet;
    if (entry.channel && !channelKnown && !RE2::PartialMatch(channel, *entry.channel)) continue;
    if (entry.title && !searchText(*entry.title, message.Title)) continue;
    if (entry.message && !searchText(*entry.message, message.Message)) continue;
    out.push_back(entry.mapping);
  }
  return out;
}

MappingIndexCache::MappingIndexCache()
    : SnapshotCache([](const std::shared_ptr<const config::Config>& cfg) {
        return std::make_shared<const MappingIndex>(cfg);
      }) {}

}  // namespace kestrune::gateway
