#include "http/owed_replies.h"

namespace kestrune::http {

void OwedReplies::add() {
  std::lock_guard lock(mu_);
  ++owed_;
}

void OwedReplies::settle() {
  std::lock_guard lock(mu_);
  if (--owed_ == 0) none_.notify_all();
}

void OwedReplies::wait() {
  std::unique_lock lock(mu_);
  none_.wait(lock, [this] { return owed_ == 0; });
}

}  // namespace kestrune::http
