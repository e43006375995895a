// Instants in UTC with nanosecond resolution over the years 0000 to 9999, wide
// enough for the zero instant 0001-01-01T00:00:00Z, and their text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::base {

struct Instant {
  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0 to 999999999

  // Unix seconds of 0001-01-01T00:00:00Z, the zero instant.
  static constexpr int64_t kZeroSeconds = -62135596800;

  bool isZero() const { return seconds == kZeroSeconds && nanos == 0; }
  auto operator<=>(const Instant&) const = default;
};

// A source of the current time; tests pass a fixed one.
using Clock = std::function<Instant()>;

// The current system time.
Instant now();

// `t` moved on by `d`, which may be negative.
Instant plus(Instant t, std::chrono::nanoseconds d);

// How long from `from` until `to`; negative when `to` comes first.
std::chrono::nanoseconds between(Instant from, Instant to);

// RFC 3339 in UTC: "2024-05-01T18:04:05.123Z", up to nine fraction digits with
// trailing zeros dropped and no fraction when it is zero.
std::string formatRFC3339(Instant t);

// Reads any RFC 3339 text ("Z" or a numeric offset, optional fraction) into UTC.
Result<Instant> parseRFC3339(std::string_view text);

// The logger's stamp: "2024/05/01 18:04:05".
std::string formatLogStamp(Instant t);

}  // namespace kestrune::base
