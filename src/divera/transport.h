// The HTTP exchange under the client, on libcurl: http and https only, one
// overall time-out, replies cut at kMaxReplyBytes, cancellation at once. Owns the
// state shared between calls (DNS and TLS session caches, idle connections);
// safe for concurrent calls from any number of threads.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "divera/client.h"
#include "divera/outgoing.h"

namespace kestrune::divera {

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `method` to `out.url` with `body` (nullptr: none) as application/json.
  // Any status is a success here; a failure leaves the response empty, names the
  // URL only as `out.shownURL` and has the kind of what failed (client.h lists
  // them). Whether the whole request went out is recorded either way.
  Result perform(std::stop_token stop, std::string_view method, const Outgoing& out, const std::string* body);

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace kestrune::divera
