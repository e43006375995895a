// The bound on guessing sender tokens: per client address a bucket of failed
// token checks that refills slowly; while it is empty every ingress request of
// the address is refused, whatever token it carries. Requests with an accepted
// token take nothing from it. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "httpserver/address_table.h"

namespace kestrune::httpserver {

class SenderLimiter {
 public:
  SenderLimiter();

  struct Verdict {
    int64_t retryAfter = 0;  // seconds until the bucket holds a check again; 0: go ahead
    bool log = false;        // the refusal is the first of its address in the log interval
  };

  // Whether `address` may have a token checked at Unix second `now`.
  Verdict admit(std::string_view address, int64_t now);
  // Takes one check from the bucket of `address` after its token was refused at `now`.
  void failed(std::string_view address, int64_t now);

 private:
  struct Entry {
    double checks = -1;  // left in the bucket; below 0 for a new entry, which is full
    int64_t updated = 0;
    int64_t loggedAt = 0;  // 0: never logged
  };
  // Brings the bucket of `entry` up to `now`.
  static void refill(Entry& entry, int64_t now);

  std::mutex mu_;
  AddressTable<Entry> table_;       // guarded by mu_
  std::atomic<size_t> tracked_{0};  // table_.size(), readable without mu_
};

}  // namespace kestrune::httpserver
