// Every size limit of the service's handlers, in one place. The engine reads
// more than any of them, so each handler cuts its body to its own limit.
#pragma once

#include <cstddef>

namespace kestrune::httpserver::limits {

// Bytes of an ingress body that are read; anything beyond is dropped without an error.
inline constexpr size_t kIngressBody = 1'048'576;

}  // namespace kestrune::httpserver::limits
