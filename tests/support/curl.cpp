/*
 * Runs curl through Process and returns its exit status and output; curl's own 30 s limit comes
 * before the 60 s wait.
 */
#include "support/curl.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"

namespace kestrune::testing {

using namespace std::chrono_literals;

CurlRun curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-q",         "--silent", "--show-error", "--noproxy",
                                   "*",    "--max-time", "30",       "--write-out",  "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process process(std::move(argv));
  EXPECT_TRUE(process.started());
  const std::optional<int> status = process.wait(60s);
  // -1 means that curl did not start or did not end in time.
  return CurlRun{status.value_or(-1), process.out(), process.err()};
}

}  // namespace kestrune::testing
