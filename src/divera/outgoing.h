// Turns one settings snapshot and a call's path and query into what goes on the
// wire: the URL with its encoded query, the same URL without its query for error
// texts, and the time-out. Pure functions; nothing here opens a connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "divera/client.h"

namespace kestrune::divera {

struct Outgoing {
  std::string url;       // carries the access key: never put it into a text
  std::string shownURL;  // scheme, host, port and path only
  std::chrono::milliseconds timeout{};
};

// Base URL without trailing "/" + `path`, with the URL's own parameters, `query`,
// "accesskey" and the unit reference rule; fails as invalid input on an
// unparsable URL, a scheme other than http or https, or a missing host.
base::Result<Outgoing> planRequest(const config::DiveraConfig& cfg, std::string_view path,
                                   const Query& query);

// Names in byte order, values in their order, form-style escapes with upper-case hex.
std::string encodeQuery(const Query& query);

// `timeoutSeconds`, or the default when it is 0 or less.
std::chrono::milliseconds requestTimeout(int64_t timeoutSeconds);

}  // namespace kestrune::divera
