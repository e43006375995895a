// The simulator's command line: where it listens, the access key it accepts, a
// fixed delay and the failure modes that make a client's error paths visible.
#pragma once

#include <chrono>
#include <cstdint>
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
};

struct CommandLine {
  Options options;
  bool help = false;  // -h or -help: print usage() and stop
};

// Reads Go-style flags ("-name value", "-name=value", one or two dashes; repeatable
// for -fail-ucr and -stall); fails on an unknown flag, a missing or malformed value
// and a missing -accesskey.
base::Result<CommandLine> parseCommandLine(std::span<const std::string_view> args);

// The usage text listing every flag.
std::string_view usage();

// The failure modes in effect, such as "v3 forbidden, pull/all fails for ucr 102",
// or "no failure modes".
std::string describeModes(const Options& options);

// "250ms", "2s" or "1m" as a duration; fails for anything else.
base::Result<std::chrono::milliseconds> parseDuration(std::string_view text);

}  // namespace kestrune::sim
