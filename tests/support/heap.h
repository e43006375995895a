// How much heap a test's process holds, for tests that bound what a load costs.
#pragma once

#include <cstddef>

namespace kestrune::testing {

// Bytes of heap in use; under a sanitizer its allocator's count, which leaves out
// the quarantine of freed blocks.
size_t heapInUse();

}  // namespace kestrune::testing
