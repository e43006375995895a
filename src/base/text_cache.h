// A bounded, thread-safe map from a text to what was made of it (a compiled
// pattern, a parsed template), for every module that keeps such results.
// Entries are spread over shards by hash; each shard drops its least recently
// used entry when full.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrune::base {

// V must be cheap to copy (a shared pointer or a result holding one).
template <class V>
class TextCache {
 public:
  // Up to `shards` * `perShard` entries; texts longer than `maxTextBytes` are never kept.
  TextCache(size_t shards, size_t perShard, size_t maxTextBytes)
      : shards_(shards), perShard_(perShard), maxTextBytes_(maxTextBytes) {}

  TextCache(const TextCache&) = delete;
  TextCache& operator=(const TextCache&) = delete;

  // The value kept for `text`, or `make(text)`, which is then kept. `make` runs
  // outside any lock and must give equal values for equal texts, since two
  // threads may make the same entry at once and either result may be kept.
  template <class Make>
  V get(std::string_view text, Make&& make) {
    if (text.size() > maxTextBytes_) return make(text);
    Shard& shard = shards_[std::hash<std::string_view>{}(text) % shards_.size()];
    {
      std::lock_guard lock(shard.mu);
      if (auto found = shard.index.find(text); found != shard.index.end()) {
        shard.order.splice(shard.order.begin(), shard.order, found->second);
        return found->second->second;
      }
    }
    V made = make(text);
    std::lock_guard lock(shard.mu);
    if (auto found = shard.index.find(text); found != shard.index.end()) return found->second->second;
    shard.order.emplace_front(std::string(text), made);
    // The key views the text inside the list node, which stays where it is until the entry goes.
    shard.index.emplace(shard.order.front().first, shard.order.begin());
    if (shard.order.size() > perShard_) {
      shard.index.erase(shard.order.back().first);
      shard.order.pop_back();
    }
    return made;
  }

 private:
  struct Shard {
    std::mutex mu;
    std::list<std::pair<std::string, V>> order;  // most recently used first
    std::unordered_map<std::string_view, typename std::list<std::pair<std::string, V>>::iterator> index;
  };

  std::vector<Shard> shards_;
  const size_t perShard_;
  const size_t maxTextBytes_;
};

}  // namespace kestrune::base
