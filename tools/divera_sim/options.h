// The simulator's command line: where it listens, the access key it accepts, a
// fixed delay and the failure modes that make a client's error paths visible.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrune::sim {

struct Options {
  std::string listen = "127.0.0.1:8247";
  std::string accessKey;                  // required: the simulator has no key of its own
  std::chrono::milliseconds delay{0};     // waited before every reply
  bool v3Forbidden = false;               // the version-3 interface answers 403
  bool v2Persons = true;                  // pull/all lists the units' persons
  std::vector<int64_t> failingUCRs;       // pull/all of these units answers 500
  std::vector<std::string> stalledPaths;  // requests on these paths are never answered
  int64_t failFirst = 0;                  // the first this many create and close requests fail...
  int failStatus = 503;                   // ...with this status
  std::optional<int64_t> retryAfterS;     // sent as Retry-After with those failures
  std::chrono::milliseconds downFor{0};   // nothing listens for this long after start
};

struct CommandLine {
  Options options;
  bool help = false;  // -h or -help: print usage() and stop
};

// Reads Go-style flags ("-name value", "-name=value", one or two dashes; repeatable
// for -fail-ucr and -stall); fails on an unknown flag, a missing, malformed or
// out-of-range value and a missing -accesskey.
base::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

// The usage text listing every flag.
std::string_view usage();

// The failure modes in effect, such as "v3 forbidden, pull/all fails for ucr 102",
// or "no failure modes"; the down time is not one of them, as it is over once serving.
std::string describeModes(const Options& options);

// "250ms", "2s" or "1m" as a duration of at most 10 minutes; fails for anything else.
base::Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kestrune::sim
