// Shared pieces of the template tests: rendering a text to its output or its
// error, and an environment with a fixed zone and clock.
#pragma once

#include <string>
#include <string_view>

#include "tmpl/template.h"

namespace kestrune::tmpl::testing {

// The output, or "ERROR: " and the error text.
inline std::string render(std::string_view text, const Value& data, const Environment& env = {},
                          Options options = {.missingKeyZero = true}) {
  auto parsed = Template::parse("m", text, options);
  if (!parsed) return "ERROR: " + parsed.error().text();
  auto out = (*parsed)->execute(data, env);
  if (!out) return "ERROR: " + out.error().text();
  return *out;
}

// 2024-05-01T18:04:05.123Z, summer time in Berlin.
inline constexpr base::Instant kMayDay{.seconds = 1714586645, .nanos = 123000000};

// Berlin, with the clock standing at `now`.
inline Environment berlin(base::Instant now = kMayDay) {
  return Environment{.zone = base::TimeZone::named("Europe/Berlin").value(), .clock = [now] { return now; }};
}

}  // namespace kestrune::tmpl::testing
