// Writing instants after Go's reference layouts, which spell each element as it
// would appear for the reference time Mon Jan 2 15:04:05 MST 2006 ("02.01.2006
// 15:04", "2006-01-02T15:04:05Z07:00"), in the zone the caller names.
#pragma once

#include <string>
#include <string_view>

#include "base/time.h"
#include "base/time_zone.h"

namespace kestrune::base {

// `t` as it reads in `zone`, written after `layout` with Go's elements: years 2006
// 06, months Jan January 01 1, days 02 _2 2 and day of the year 002 __2, weekdays
// Mon Monday, hours 15 03 3 with PM pm, minutes 04 4, seconds 05 5, fractions
// .000 .999 (or with a comma), zones MST -0700 -07:00 -07 -070000 -07:00:00 and
// their Z forms, which write "Z" for UTC. Everything else is copied as it is.
std::string formatLayout(Instant t, const TimeZone& zone, std::string_view layout);

// Go's default printing of a time: "2024-05-01 18:04:05.123 +0000 UTC", the
// fraction without trailing zeros and left out when it is zero.
std::string formatGoDefault(Instant t, const TimeZone& zone = {});

}  // namespace kestrune::base
