// curl as a test's client: run from an argument list, kept on loopback and away
// from the user's settings, every run bounded in time.
#pragma once

#include <string>
#include <vector>

namespace kestrune::testing {

struct CurlRun {
  int exitStatus = -1;
  std::string out;  // the reply body, then a line with the status code
  std::string err;
};

// Runs curl with `args` after options that keep it on loopback and away from user settings.
CurlRun curl(std::vector<std::string> args);

}  // namespace kestrune::testing
