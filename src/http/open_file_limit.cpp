#include <sys/resource.h>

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

}  // namespace kestrune::http
