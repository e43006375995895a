// The alarms the simulator has created, each open until a client closes it: ids,
// contents and state, shared by the requests of many threads. Their JSON forms
// are in documents.h; what a request may do with them is the simulator's.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace kestrune::sim {

struct Alarm {
  int64_t id = 0;
  int64_t clusterID = 0;
  std::string title;
  std::string text;
  int64_t createdAt = 0;  // Unix seconds
  bool closed = false;
  std::string report;    // the closing report
  int64_t closedAt = 0;  // Unix seconds; 0 while open
};

enum class CloseRefusal { unknown, alreadyClosed };

class AlarmBook {
 public:
  // Records a new open alarm under the next id (1, 2, ...) and returns it.
  Alarm open(int64_t clusterID, std::string title, std::string text, int64_t createdAt);

  // Closes the open alarm `id` with `report` at `closedAt` and returns it as closed,
  // or why it cannot be closed.
  std::expected<Alarm, CloseRefusal> close(int64_t id, std::string report, int64_t closedAt);

  // Every alarm in its present state, the newest first.
  std::vector<Alarm> newestFirst() const;

 private:
  mutable std::mutex mu_;
  std::vector<Alarm> alarms_;  // by id: alarms_[i] has the id i + 1
};

}  // namespace kestrune::sim
