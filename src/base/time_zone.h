// Time zones of the system's zone database (IANA names such as "Europe/Berlin")
// through Howard Hinnant's date/tz library, and what an instant reads as in one:
// its offset from UTC and the zone's abbreviation. The process's TZ is never
// read or changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace date {
class time_zone;
}

namespace kestrune::base {

// How a zone reads at one instant.
struct ZoneOffset {
  int32_t seconds = 0;         // east of UTC
  std::string abbrev = "UTC";  // "CEST", "CET", "-03"
};

// A zone of the database, or UTC. Cheap to copy; valid for the life of the process.
class TimeZone {
 public:
  // UTC.
  TimeZone() = default;

  // The zone called `name` exactly as the database spells it; "UTC" is UTC and ""
  // the machine's zone. Fails for a name the database does not hold. The database
  // is read once, on the first call; later lookups only search it.
  static Result<TimeZone> named(std::string_view name);

  // The zone /etc/localtime names, determined once, or UTC when there is none.
  static TimeZone machine();

  // The names an operator picks from, sorted: "UTC" and the database's "Area/Location"
  // zones, each of which named() accepts; only "UTC" when the database cannot be read.
  static const std::vector<std::string>& names();

  // The offset and abbreviation in force at `t`.
  ZoneOffset offsetAt(Instant t) const;

  bool operator==(const TimeZone&) const = default;

 private:
  explicit TimeZone(const date::time_zone* zone) : zone_(zone) {}

  const date::time_zone* zone_ = nullptr;  // nullptr: UTC, which needs no database
};

}  // namespace kestrune::base
