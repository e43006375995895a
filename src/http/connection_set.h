// The live connections of one server, so that a graceful shutdown can close those
// that wait for a request and learn when the last one has ended, and so that the
// memory of a burst of connections goes back to the system once they have gone.
// Internal to the server; connections join and leave from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "http/limits.h"
#include "http/memory_trim.h"

namespace kestrune::http {

class Connection;

class ConnectionSet {
 public:
  // A connection's place in the set, inside the connection itself: joining and leaving
  // allocate nothing, so the loops that share the set hold its lock only for a moment.
  class Member {
    friend class ConnectionSet;
    Member* prev_ = nullptr;
    Member* next_ = nullptr;
  };

  // From the connection's start, once a shared_ptr owns it.
  void add(Connection* connection);
  // From the connection's destructor, also of one never added; when the set drains and
  // this was the last one, calls the drain's function on this thread.
  void remove(Connection* connection);

  // Starts draining: `drained` is called once when the set is empty, right here when it is
  // empty already. Returns the connections alive now, for the caller to close the idle ones.
  std::vector<std::shared_ptr<Connection>> drain(std::function<void()> drained);

  // Drops the drain's function uncalled; for the server's end, when nobody may be told.
  void forget();

 private:
  std::mutex mu_;
  Member* first_ = nullptr;  // guarded by mu_, as are count_ and drained_
  size_t count_ = 0;
  std::function<void()> drained_;
  bool draining_ = false;
  MemoryTrim trim_{limits::kTrimAfterConnections};
};

}  // namespace kestrune::http
