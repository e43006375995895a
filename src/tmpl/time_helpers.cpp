// The time helpers and the methods of times. "Local" is the execution's zone,
// the configured one, never the process's.
#include <string>

#include "base/time_layout.h"
#include "tmpl/helpers.h"

namespace kestrune::tmpl::helpers {
namespace {

// The years 0000 to 9999, the range of instants.
constexpr int64_t kMinSeconds = -62167219200;
constexpr int64_t kMaxSeconds = 253402300799;

base::Instant current(const Environment& env) {
  return env.clock ? env.clock() : base::now();
}

}  // namespace

// now: the current time in the execution's zone.
CallResult now(const Call& call) {
  return Value(Value::Time{current(call.env), call.env.zone});
}

// date LAYOUT TIME: TIME in the execution's zone after a Go layout. As in
// sprig, an integer is taken as Unix seconds and anything else that is not a
// time (a text, a sender's number, which is a double) as the current time.
CallResult date(const Call& call) {
  const Value& when = call.args[1];
  base::Instant t;
  if (when.kind() == Value::Kind::Time) {
    t = when.asTime().instant;
  } else if (when.kind() == Value::Kind::Int) {
    if (when.asInt() < kMinSeconds || when.asInt() > kMaxSeconds) {
      return std::unexpected("Unix time " + std::to_string(when.asInt()) +
                             " is outside the years 0000 to 9999");
    }
    t = base::Instant{when.asInt(), 0};
  } else {
    t = current(call.env);
  }
  return Value(base::formatLayout(t, call.env.zone, call.args[0].asString()));
}

Value formatMethod(const Value::Time& t, std::span<const Value> args, const Environment&) {
  return Value(base::formatLayout(t.instant, t.zone, args[0].asString()));
}

Value localMethod(const Value::Time& t, std::span<const Value>, const Environment& env) {
  return Value(Value::Time{t.instant, env.zone});
}

Value utcMethod(const Value::Time& t, std::span<const Value>, const Environment&) {
  return Value(Value::Time{t.instant, base::TimeZone()});
}

Value unixMethod(const Value::Time& t, std::span<const Value>, const Environment&) {
  return Value(t.instant.seconds);
}

}  // namespace kestrune::tmpl::helpers
