// The one writer of the JSON replies the service composes: "application/json",
// compact JSON with sorted map members and HTML-safe escapes, one line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/response.h"
#include "json/record.h"
#include "json/value.h"

namespace kestrune::httpserver {

// A reply with `status` and `body` (already JSON text without its line feed).
http::Response jsonReply(int status, std::string body);

// A reply with `status` carrying `value`: a generic value, or a record with a field table.
template <class T>
http::Response writeJSON(int status, const T& value) {
  return jsonReply(status, json::writeRecord(value));
}

// The failure reply {"error": message}.
http::Response errorJSON(int status, std::string_view message);

// `response` with "Retry-After: <seconds>", for a client told to come back later.
http::Response withRetryAfter(http::Response response, int64_t seconds);

}  // namespace kestrune::httpserver
