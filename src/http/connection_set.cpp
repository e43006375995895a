/*
 * Keeps the live connections in a doubly linked list threaded through the connections themselves,
 * with a count beside it. Joining, leaving and draining work under one mutex, and both the memory
 * trim and the drain's function are called only after it is released.
 */
#include "http/connection_set.h"

#include <utility>

#include "http/connection.h"

namespace kestrune::http {

void ConnectionSet::add(Connection* connection) {
  Member* member = connection;
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    member->next_ = first_;
    if (first_) first_->prev_ = member;
    first_ = member;
    count = ++count_;
  }
  trim_.note(count);
}

void ConnectionSet::remove(Connection* connection) {
  Member* member = connection;
  std::function<void()> drained;
  size_t count = 0;
  {
    std::lock_guard lock(mu_);
    // A connection that never started is in no list and leaves nothing behind.
    if (!member->prev_ && !member->next_ && first_ != member) return;
    if (member->prev_) member->prev_->next_ = member->next_;
    if (member->next_) member->next_->prev_ = member->prev_;
    if (first_ == member) first_ = member->next_;
    // Null links on a member that is not first_ mean "in no list", which the early return above
    // relies on.
    member->prev_ = member->next_ = nullptr;
    count = --count_;
    // Taken out under the lock, so it runs at most once, and called after the unlock, so it may
    // use this set itself.
    if (draining_ && count_ == 0) drained = std::exchange(drained_, nullptr);
  }
  trim_.note(count);
  if (drained) drained();
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::drain(std::function<void()> drained) {
  std::vector<std::shared_ptr<Connection>> alive;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    for (Member* member = first_; member; member = member->next_) {
      // A connection whose destructor waits for the lock has no owner left.
      if (auto owned = static_cast<Connection*>(member)->weak_from_this().lock())
        alive.push_back(std::move(owned));
    }
    // The count still includes connections whose destructor waits for the lock, so alive may be
    // empty here; the last remove() then calls the function.
    if (count_ > 0) {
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
