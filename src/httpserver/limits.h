// Every size limit, lifetime and count of the service's own handlers, in one
// place. The HTTP engine's limits (time-outs, its body cap) live in http/limits.h.
#pragma once

#include <cstddef>

namespace kestrune::httpserver::limits {

// ---- Ingress ----
// Bytes of a sender's body that are read; anything beyond is dropped without an error.
inline constexpr size_t kIngressBodyLimit = 1'048'576;

}  // namespace kestrune::httpserver::limits
