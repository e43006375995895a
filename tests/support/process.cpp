/*
 * Runs a child program and collects its standard output and error through two pipes. Output is
 * read only while a caller waits: pump() moves what has arrived into the buffers, and
 * waitForOutput() and wait() call it in steps of 50 ms. reap() fetches the exit status once and
 * keeps it, and the signalling methods check it before using the process id.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kestrune::testing {

Process::Process(std::vector<std::string> argv, ProcessOptions options) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps these descriptors out of other children, where a stray write end would
  // hold the pipe open. The copies made by dup2 below lack the flag and survive the exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  // An environment given but empty starts the child with no variables; none given passes on this
  // process's own.
  if (options.env) {
    for (std::string& e : *options.env) env.push_back(e.data());
    env.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The test runner may have been started with signals blocked or ignored; the child must not inherit that.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), options.env ? env.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The write ends were closed above, as this process would otherwise keep its own pipes from ever
  // reporting their end.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (spawned == 0) pid_ = pid;
}

Process::~Process() {
  kill();
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

// False only once both pipes have ended; a time-out returns true, so callers must check their own
// deadline.
bool Process::pump(std::chrono::milliseconds limit) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (outFd_ < 0 && errFd_ < 0) return false;
  if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0) return true;
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&outFd_, &errFd_};
  for (int i = 0; i < 2; ++i) {
    // poll() skips negative descriptors, so one ended pipe does not disturb the other. A hang-up
    // also sets revents, and read() then delivers the remaining bytes before it returns 0.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[8192];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(n));
    } else {
      ::close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

bool Process::reap(int options) {
  if (status_ || pid_ <= 0) return status_.has_value();
  int status = 0;
  if (::waitpid(pid_, &status, options) != pid_) return false;
  // Follows the shell's convention: exit(3) gives 3, death by SIGKILL (9) gives 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool Process::waitForOutput(std::string_view needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

// Drains the pipes before asking for the status, because a child blocked on a full pipe would
// never exit. A time-out leaves the child running, and wait() may be called again.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The pipes close when the child ends, unless it passed them on to a child of its own.
  while (pump(std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  }
  while (!reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    ::usleep(10'000);
  }
  return status_;
}

void Process::signal(int signo) {
  // Once the child is reaped, the system may give its id to another process.
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

void Process::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // Waits without a limit, which is short since SIGKILL cannot be caught, and leaves no zombie.
  reap(0);
}

}  // namespace kestrune::testing
