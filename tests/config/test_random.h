// Random sources for configuration tests: a predictable one (bytes counting up
// from a start value) that can be switched to failing.
#pragma once

#include "base/random.h"

namespace kestrune::config::testing {

class TestRandom final : public base::RandomSource {
 public:
  explicit TestRandom(unsigned char start = 0) : next_(start) {}

  base::Status fill(unsigned char* out, size_t size) override {
    if (failing) return base::fail("random source unavailable");
    for (size_t i = 0; i < size; ++i) out[i] = next_++;
    return {};
  }

  bool failing = false;

 private:
  unsigned char next_;
};

// The session secret that TestRandom(0) gives first: bytes 0 to 31, URL-safe Base64.
inline constexpr const char* kFirstSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

}  // namespace kestrune::config::testing
