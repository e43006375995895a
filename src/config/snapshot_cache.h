// A value derived from configuration snapshots (compiled patterns, token tables), kept
// for the newest two snapshots asked for and found again without taking a lock, first
// in what the calling thread found last. Made ahead as the store installs each
// snapshot, a request only ever looks its value up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "config/store.h"

namespace kestrune::config {

template <class T>
class SnapshotCache {
 public:
  using Make = std::function<std::shared_ptr<const T>(const std::shared_ptr<const Config>&)>;

  // Makes each value with `make`, which must be safe to call from any thread.
  explicit SnapshotCache(Make make) : make_(std::move(make)) {}

  // The value of `cfg`: the kept one when it was made for this snapshot, else a new
  // one, which is then kept with the newest before it.
  std::shared_ptr<const T> of(const std::shared_ptr<const Config>& cfg) {
    if (auto remembered = recall(cfg)) return remembered;
    std::shared_ptr<const T> value = find(cfg);
    remember(cfg, value);
    return value;
  }

 private:
  // Each value holds its snapshot, so that an equal pointer is the same snapshot.
  struct Kept {
    std::shared_ptr<const Config> newest;
    std::shared_ptr<const T> value;
    std::shared_ptr<const Config> before;  // a reader may still hold it during a change
    std::shared_ptr<const T> beforeValue;
  };

  // What this thread found last, so that the requests of one snapshot take neither the
  // lock of kept_ nor a count on it, which every I/O thread would contend for. Weak,
  // so that it keeps no value alive; the snapshot's own count block identifies it, as
  // no other snapshot can take that block's place while the memo holds on to it.
  struct Memo {
    uint64_t cache = 0;
    std::weak_ptr<const Config> cfg;
    std::weak_ptr<const T> value;
  };
  static Memo& memo() {
    thread_local Memo memo;
    return memo;
  }

  std::shared_ptr<const T> recall(const std::shared_ptr<const Config>& cfg) const {
    const Memo& m = memo();
    if (m.cache != id_ || m.cfg.owner_before(cfg) || cfg.owner_before(m.cfg)) return nullptr;
    return m.value.lock();
  }

  void remember(const std::shared_ptr<const Config>& cfg, const std::shared_ptr<const T>& value) const {
    memo() = Memo{id_, cfg, value};
  }

  std::shared_ptr<const T> find(const std::shared_ptr<const Config>& cfg) {
    if (auto found = lookup(cfg)) return found;
    // One maker at a time, so that a snapshot asked for by many at once is made once.
    std::lock_guard making(makeMu_);
    if (auto found = lookup(cfg)) return found;
    const std::shared_ptr<const Kept> kept = kept_.load(std::memory_order_acquire);
    auto made = make_(cfg);
    auto next = std::make_shared<const Kept>(
        Kept{cfg, made, kept ? kept->newest : nullptr, kept ? kept->value : nullptr});
    kept_.store(std::move(next), std::memory_order_release);
    return made;
  }

  std::shared_ptr<const T> lookup(const std::shared_ptr<const Config>& cfg) const {
    const std::shared_ptr<const Kept> kept = kept_.load(std::memory_order_acquire);
    if (!kept) return nullptr;
    if (kept->newest == cfg) return kept->value;
    if (kept->before == cfg) return kept->beforeValue;
    return nullptr;
  }

  // Tells the memo which cache it holds a value of; never reused, unlike an address.
  static uint64_t nextId() {
    static std::atomic<uint64_t> last{0};
    return ++last;
  }

  const Make make_;
  const uint64_t id_ = nextId();
  std::mutex makeMu_;
  std::atomic<std::shared_ptr<const Kept>> kept_;
};

// Makes the value of every document that `store` installs in `cache` before readers see
// the document; the store stops making them once the cache is gone.
template <class T>
void makeOnInstall(Store& store, const std::shared_ptr<SnapshotCache<T>>& cache) {
  store.onInstall([weak = std::weak_ptr(cache)](const std::shared_ptr<const Config>& cfg) {
    if (const auto alive = weak.lock()) alive->of(cfg);
  });
}

}  // namespace kestrune::config
