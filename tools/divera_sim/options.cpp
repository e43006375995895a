/*
 * Turns the command line into an Options value, or into an error that says which argument is
 * wrong. parseCommandLine walks the arguments once, splits each flag into name and value, and
 * hands the values to parsers that check the range before anything is stored. It stops at the
 * first error, and the required access key is checked only after the last argument. describeModes
 * goes the other way and sums up the chosen failure modes in one line of text.
 */
#include "divera_sim/options.h"

#include <charconv>
#include <limits>
#include <optional>

#include "base/strings.h"
#include "divera_sim/limits.h"

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

// Defaults, ranges and sample ids are written out here as plain text, so a change to the options,
// the limits or the sample account must be repeated by hand.
constexpr std::string_view kUsage = R"(usage: kestrune-divera-sim -accesskey KEY [flags]

A stand-in for the Divera 24/7 web API for development: it accepts alarms, events
and news, serves a sample account with three units, and can fail on purpose.

  -listen ADDR      host:port to listen on (default 127.0.0.1:8247; port 0 picks a free one)
  -accesskey KEY    the access key that requests must carry as "accesskey" (required)
  -delay DURATION   wait this long before every reply, such as 500ms or 2s (default 0)
  -v3-forbidden     answer /api/v3/user-cluster-relations with 403
  -no-v2-persons    leave the persons out of pull/all, so that clients fall back to version 3
  -fail-ucr ID      answer pull/all of the unit with this ucr id (101, 102, 103) with 500 (repeatable)
  -stall PATH       never answer requests on PATH, such as /api/v2/alarms (repeatable)
  -fail-first N     answer the first N requests that create an alarm, event or news item or
                    close an alarm with the -fail-status (default 0)
  -fail-status S    the status of those failures, 400 to 599 (default 503)
  -retry-after SECONDS
                    send "Retry-After: SECONDS" with those failures
  -down-for DURATION
                    refuse connections for this long after start, such as 30s, then listen
  -h, -help         print this text
)";

// Every failure here is a command line the program cannot run with.
std::unexpected<base::Error> invalid(std::string text) {
  return base::fail(std::move(text), base::ErrorKind::InvalidInput);
}

// A decimal integer from `min` to `max`; `want` names that range in the error.
base::Result<int64_t> parseInteger(std::string_view flag, std::string_view text, int64_t min, int64_t max,
                                   std::string_view want) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12x" parses as 12 but stops at the x and is refused.
  // from_chars also accepts no leading space or plus sign, and it reports a number too large for
  // 64 bits as an error instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return invalid("invalid value " + base::goQuote(text) + " for flag -" + std::string(flag) + ": want " +
                   std::string(want));
  }
  return value;
}

// As a maximum this makes the range check pass for anything that parses; larger numbers already
// fail in from_chars.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();

base::Result<bool> parseBool(std::string_view flag, std::string_view text) {
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return invalid("invalid value " + base::goQuote(text) + " for flag -" + std::string(flag) +
                 ": want true or false");
}

}  // namespace

std::string_view usage() {
  return kUsage;
}

std::string describeModes(const Options& options) {
  std::string out;
  // Puts the separator before every mode but the first, so the text never begins or ends with a
  // comma.
  const auto add = [&out](std::string_view mode) {
    if (!out.empty()) out += ", ";
    out += mode;
  };
  if (options.v3Forbidden) add("v3 forbidden");
  if (!options.v2Persons) add("no persons in pull/all");
  for (const int64_t ucr : options.failingUCRs) add("pull/all fails for ucr " + std::to_string(ucr));
  for (const std::string& path : options.stalledPaths) add(path + " stalls");
  // The failure status is mentioned only if some requests are to fail, since it has no bearing
  // otherwise.
  if (options.failFirst > 0) {
    add("first " + std::to_string(options.failFirst) + " creates and closes fail with " +
        std::to_string(options.failStatus));
  }
  if (options.retryAfterS) add("Retry-After " + std::to_string(*options.retryAfterS) + "s");
  return out.empty() ? "no failure modes" : out;
}

// Reads a whole number and takes the rest as the unit: "500ms" splits into 500 and "ms". Fractions
// are not supported: "1.5s" leaves ".5s", which matches no unit. A missing number or a negative
// one is refused before the unit is looked at.
base::Result<std::chrono::milliseconds> parseDuration(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::chrono::milliseconds size;
  };
  static constexpr Unit kUnits[] = {{"ms", 1ms}, {"s", 1s}, {"m", 1min}};

  int64_t amount = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), amount);
  const std::string_view unitName(end, text.data() + text.size());
  if (ec != std::errc() || amount < 0) return invalid("invalid duration " + base::goQuote(text));
  // Zero is the same in any unit, so a bare "0" is accepted while a bare "5" is not.
  if (unitName.empty() && amount == 0) return std::chrono::milliseconds(0);
  for (const Unit& unit : kUnits) {
    // Compares the full name, so "m" is never mistaken for the start of "ms".
    if (unit.name != unitName) continue;
    // Compared before multiplying, so that no amount can overflow.
    if (amount > limits::kMaxDuration / unit.size) {
      return invalid("invalid duration " + base::goQuote(text) + ": at most 10m");
    }
    return unit.size * amount;
  }
  return invalid("invalid duration " + base::goQuote(text) + ": unit must be ms, s or m");
}

// Flags may come in any order. If one is repeated, the last value counts, except for -fail-ucr and
// -stall, which collect their values.
base::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args) {
  CommandLine out;
  Options& o = out.options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') return invalid("unexpected argument " + base::goQuote(arg));
    // One dash or two mean the same, so -delay and --delay are equal.
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    // Splits at the first equals sign only, so a value such as an access key may itself contain
    // one.
    if (const size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }

    // Returns at once, so help works without an access key and later arguments are not examined.
    // An error in an earlier argument still comes first.
    if (name == "h" || name == "help") {
      out.help = true;
      return out;
    }
    // These two flags never take the next argument as their value. Turning one off needs the form
    // -v3-forbidden=false; with a space, "false" would be refused as an unexpected argument.
    if (name == "v3-forbidden" || name == "no-v2-persons") {
      bool value = true;
      if (inlineValue) {
        auto parsed = parseBool(name, *inlineValue);
        if (!parsed) return base::fail(parsed.error());
        value = *parsed;
      }
      if (name == "v3-forbidden") {
        o.v3Forbidden = value;
      } else {
        // The flag is phrased as a negative but the option as a positive, hence the inversion:
        // -no-v2-persons=false keeps the persons in.
        o.v2Persons = !value;
      }
      continue;
    }

    std::string_view value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Advances the loop's index so that the value is not read again as a flag. The next argument
      // is taken as it is, even if it starts with a dash.
      value = args[++i];
    } else {
      return invalid("flag needs an argument: -" + std::string(name));
    }

    if (name == "listen") {
      o.listen = value;
    } else if (name == "accesskey") {
      o.accessKey = value;
    } else if (name == "delay") {
      auto delay = parseDuration(value);
      // parseDuration does not know which flag it serves, so the name is put in front of its error
      // here.
      if (!delay) return base::fail(base::wrap("flag -delay: ", delay.error()));
      o.delay = *delay;
    } else if (name == "down-for") {
      auto downFor = parseDuration(value);
      if (!downFor) return base::fail(base::wrap("flag -down-for: ", downFor.error()));
      o.downFor = *downFor;
    } else if (name == "fail-ucr") {
      auto id = parseInteger(name, value, 1, kNoLimit, "a positive integer");
      if (!id) return base::fail(id.error());
      o.failingUCRs.push_back(*id);
    } else if (name == "fail-first") {
      auto count = parseInteger(name, value, 0, kNoLimit, "a count of 0 or more");
      if (!count) return base::fail(count.error());
      o.failFirst = *count;
    } else if (name == "fail-status") {
      auto status = parseInteger(name, value, limits::kMinFailStatus, limits::kMaxFailStatus,
                                 "a status from " + std::to_string(limits::kMinFailStatus) + " to " +
                                     std::to_string(limits::kMaxFailStatus));
      if (!status) return base::fail(status.error());
      // The range check has already limited the value to 400 to 599, so the cast to int loses
      // nothing.
      o.failStatus = static_cast<int>(*status);
    } else if (name == "retry-after") {
      auto seconds = parseInteger(name, value, 0, limits::kMaxRetryAfterS,
                                  "seconds from 0 to " + std::to_string(limits::kMaxRetryAfterS));
      if (!seconds) return base::fail(seconds.error());
      o.retryAfterS = *seconds;
    } else if (name == "stall") {
      if (!value.starts_with('/')) {
        return invalid("invalid value " + base::goQuote(value) +
                       " for flag -stall: want a path such as /api/v2/alarms");
      }
      o.stalledPaths.emplace_back(value);
    } else {
      return invalid("flag provided but not defined: -" + std::string(name));
    }
  }
  // Checked after the loop because the flag may stand anywhere. An explicitly empty value, as in
  // -accesskey=, is refused in the same way as a missing flag.
  if (o.accessKey.empty()) return invalid("flag -accesskey is required");
  return out;
}

}  // namespace kestrune::sim
