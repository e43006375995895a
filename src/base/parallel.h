// Independent pieces of work run side by side on a bounded number of threads
// that live only as long as the call: for a handful of slow calls to a peer,
// not for a pool shared across requests.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrune::base {

// Calls `work(i)` once for every i below `count`, on the calling thread and at
// most `width - 1` threads of its own, each taking the next index when it has
// finished one; returns when every call has returned. When the system refuses
// more threads, fewer run, down to the calling thread alone. `work` must be
// safe to call concurrently and must not throw.
void parallelFor(std::size_t count, std::size_t width, const std::function<void(std::size_t)>& work);

}  // namespace kestrune::base
