#include "base/time_zone.h"

#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <exception>

namespace kestrune::base {
namespace {

date::sys_seconds sysSeconds(Instant t) {
  return date::sys_seconds{std::chrono::seconds{t.seconds}};
}

}  // namespace

Result<TimeZone> TimeZone::named(std::string_view name) {
  if (name.empty()) return machine();
  if (name == "UTC") return TimeZone();
  try {
    const date::time_zone* zone = date::locate_zone(name);
    // The library reads a zone's rules on its first use; doing that here means a
    // zone file that cannot be read fails the lookup, never a later conversion.
    zone->get_info(sysSeconds(Instant{}));
    return TimeZone(zone);
  } catch (const std::exception&) {
    return fail("unknown time zone " + std::string(name));
  }
}

TimeZone TimeZone::machine() {
  // Reading /etc/localtime costs a system call or two, so it is done once.
  static const TimeZone zone = [] {
    try {
      const date::time_zone* current = date::current_zone();
      current->get_info(sysSeconds(Instant{}));
      return current->name() == "UTC" ? TimeZone() : TimeZone(current);
    } catch (const std::exception&) {
      return TimeZone();
    }
  }();
  return zone;
}

const std::vector<std::string>& TimeZone::names() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> names{"UTC"};
    try {
      // Names without an area are old aliases ("GB", "EST5EDT") or the machine's own
      // "localtime"; nobody should pick those from a list.
      for (const date::time_zone& zone : date::get_tzdb().zones) {
        if (zone.name().find('/') != std::string::npos) names.emplace_back(zone.name());
      }
    } catch (const std::exception&) {
      // Without a database only UTC can be named, and named() says so for the rest.
    }
    std::sort(names.begin(), names.end());
    return names;
  }();
  return list;
}

ZoneOffset TimeZone::offsetAt(Instant t) const {
  if (zone_ == nullptr) return {};
  const date::sys_info info = zone_->get_info(sysSeconds(t));
  return {static_cast<int32_t>(info.offset.count()), info.abbrev};
}

}  // namespace kestrune::base
