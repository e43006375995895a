#include "http/connection_set.h"

#include <utility>

#include "http/connection.h"

namespace kestrune::http {

void ConnectionSet::add(Connection* connection) {
  std::lock_guard lock(mu_);
  live_.insert(connection);
  trim_.note(live_.size());
}

void ConnectionSet::remove(Connection* connection) {
  std::function<void()> drained;
  {
    std::lock_guard lock(mu_);
    live_.erase(connection);
    trim_.note(live_.size());
    if (draining_ && live_.empty()) drained = std::exchange(drained_, nullptr);
  }
  if (drained) drained();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::drain(std::function<void()> drained) {
  std::vector<std::shared_ptr<Connection>> alive;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (Connection* connection : live_) {
      // A connection whose destructor waits for the lock has no owner left.
      if (auto owned = connection->weak_from_this().lock()) alive.push_back(std::move(owned));
    }
    if (!live_.empty()) {
      drained_ = std::move(drained);
      return alive;
    }
  }
  drained();
  return alive;
}

void ConnectionSet::forget() {
  std::lock_guard lock(mu_);
  drained_ = nullptr;
}

}  // namespace kestrune::http
