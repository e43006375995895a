// Shared pieces of the configuration tests: a predictable random source
// (bytes counting up from a start value) that can be switched to failing, and
// the stored text of the default document.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "base/random.h"
#include "config/config.h"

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

// The default document's text as the store writes it with TestRandom(0), for
// the base URL this build writes.
inline std::string goldenDefault() {
  std::ifstream in(KESTRUNE_SOURCE_DIR "/tests/config/testdata/default_config.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string golden = text.str();
  const std::string stock = "https://app.divera247.com";  // what the file holds
  if (const size_t at = golden.find(stock); at != std::string::npos)
    golden.replace(at, stock.size(), defaultBaseURL());
  return golden;
}

}  // namespace kestrune::config::testing
