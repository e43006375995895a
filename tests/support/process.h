// A child process for tests: started from an argument list (no shell), with its
// own environment and working directory, its standard output and error
// captured, and every wait bounded so that a hanging child fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::testing {

struct ProcessOptions {
  // "NAME=value" entries; the child gets exactly these. Unset: the test's own environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd{};  // empty: the test's own
};

class Process {
 public:
  // Starts argv[0] (searched in PATH) with the arguments, every signal unblocked and at its
  // default action, as a service manager starts a service; check started().
  explicit Process(std::vector<std::string> argv, ProcessOptions options = {});
  // Kills the child if it still runs and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until standard output contains `needle`; false when the child ended or `limit` passed first.
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds limit);
  // Waits for the end: the exit status, 128 + the signal for a killed child, nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signo` to the child, if it still runs.
  void signal(int signo);
  // Ends the child with SIGKILL and reaps it.
  void kill();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is available within `limit`; false when both pipes are closed.
  bool pump(std::chrono::milliseconds limit);
  bool reap(int options);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

}  // namespace kestrune::testing
