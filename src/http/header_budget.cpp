/*
 * Lends out bytes by count only, under one mutex, and reports each new count to trim_.
 */
#include "http/header_budget.h"

namespace kestrune::http {

bool HeaderBudget::take(size_t bytes) {
  std::lock_guard lock(mu_);
  // Written as a subtraction because taken_ + bytes could overflow.
  if (bytes > total_ - taken_) return false;
  taken_ += bytes;
  trim_.note(taken_);
  return true;
}

void HeaderBudget::give(size_t bytes) {
  std::lock_guard lock(mu_);
  taken_ -= bytes;
  trim_.note(taken_);
}

}  // namespace kestrune::http
