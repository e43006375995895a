#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "http/server.h"

namespace kestrune::http {

base::Status raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::systemError("getrlimit", errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::systemError("setrlimit", errno));
  return {};
}

base::Status reserveDescriptorTable(size_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::fail(base::systemError("getrlimit", errno));
  const auto top = std::min<rlim_t>(count, limit.rlim_cur);
  if (top == 0) return {};
  // A descriptor placed at the top makes the kernel size the table for it, and the
  // table keeps its size once that descriptor is closed again.
  const int any = ::eventfd(0, EFD_CLOEXEC);
  if (any < 0) return base::fail(base::systemError("eventfd", errno));
  const int placed = ::fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(top - 1));
  const int error = errno;
  ::close(any);
  if (placed < 0) return base::fail(base::systemError("fcntl", error));
  ::close(placed);
  return {};
}

}  // namespace kestrune::http
