// The live connections of one server, so that a graceful shutdown can close those
// that wait for a request and learn when the last one has ended, and so that the
// memory of a burst of connections goes back to the system once they have gone.
// Internal to the server; connections join and leave from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "http/limits.h"
#include "http/memory_trim.h"

namespace kestrune::http {

class Connection;

class ConnectionSet {
 public:
  // From the connection's start, once a shared_ptr owns it.
  void add(Connection* connection);
  // From the connection's destructor; when the set drains and this was the last one, calls
  // the drain's function on this thread.
  void remove(Connection* connection);

  // Starts draining: `drained` is called once when the set is empty, right here when it is
  // empty already. Returns the connections alive now, for the caller to close the idle ones.
  std::vector<std::shared_ptr<Connection>> drain(std::function<void()> drained);

  // Drops the drain's function uncalled; for the server's end, when nobody may be told.
  void forget();

 private:
  std::mutex mu_;
  std::unordered_set<Connection*> live_;  // guarded by mu_, as is drained_
  std::function<void()> drained_;
  bool draining_ = false;
  MemoryTrim trim_{limits::kTrimAfterConnections};
};

}  // namespace kestrune::http
