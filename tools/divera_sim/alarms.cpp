/*
 * Keeps alarms in a vector that only grows, so an id is a position plus one. Each method holds the
 * lock throughout and returns copies.
 */
#include "divera_sim/alarms.h"

#include <utility>

namespace kestrune::sim {

Alarm AlarmBook::open(int64_t clusterID, std::string title, std::string text, int64_t createdAt) {
  const std::lock_guard lock(mu_);
  Alarm& alarm = alarms_.emplace_back();
  // The size already counts the new entry: the first alarm gets 1.
  alarm.id = static_cast<int64_t>(alarms_.size());
  alarm.clusterID = clusterID;
  alarm.title = std::move(title);
  alarm.text = std::move(text);
  alarm.createdAt = createdAt;
  // Copied before the lock is released; a reference could dangle once the vector grows.
  return alarm;
}

std::expected<Alarm, CloseRefusal> AlarmBook::close(int64_t id, std::string report, int64_t closedAt) {
  const std::lock_guard lock(mu_);
  if (id < 1 || id > static_cast<int64_t>(alarms_.size())) return std::unexpected(CloseRefusal::unknown);
  Alarm& alarm = alarms_[static_cast<size_t>(id - 1)];
  if (alarm.closed) return std::unexpected(CloseRefusal::alreadyClosed);
  alarm.closed = true;
  alarm.report = std::move(report);
  alarm.closedAt = closedAt;
  return alarm;
}

std::vector<Alarm> AlarmBook::newestFirst() const {
  const std::lock_guard lock(mu_);
  return {alarms_.rbegin(), alarms_.rend()};
}

}  // namespace kestrune::sim
