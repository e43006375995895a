// Login throttling per client address: a few failed logins within a window lock
// the address out for a while; after that each failure locks it again, twice as
// long as before up to a ceiling, until a window passes without failures or a
// login succeeds. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "httpserver/address_table.h"

namespace kestrune::httpserver {

class LoginThrottle {
 public:
  LoginThrottle();

  // Seconds `address` must still wait at Unix second `now` before its next attempt, or 0.
  int64_t wait(std::string_view address, int64_t now);
  // Records a failed attempt of `address` at `now`, locking it out when it is one too many.
  void failed(std::string_view address, int64_t now);
  // Forgets the failures and locks of `address`.
  void succeeded(std::string_view address);

 private:
  struct Entry {
    std::vector<int64_t> failures;  // the latest, oldest first, at most kLoginFailuresAllowed
    int64_t lockedUntil = 0;
    int64_t nextLockout = 0;  // 0 until the first lock
  };

  std::mutex mu_;
  AddressTable<Entry> table_;  // guarded by mu_
};

}  // namespace kestrune::httpserver
