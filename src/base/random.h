// The system's secure random source behind a small interface, so that tests can
// make it fail. A failure is always reported; nothing falls back to a weaker source.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace kestrune::base {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `size` bytes at `out`, or fails.
  virtual Status fill(unsigned char* out, size_t size) = 0;
};

// The process's source, backed by OpenSSL's RAND_bytes; safe for concurrent use.
RandomSource& systemRandom();

// `size` random bytes from `source`.
Result<std::string> randomBytes(size_t size, RandomSource& source = systemRandom());

}  // namespace kestrune::base
