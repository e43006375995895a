// The configuration record reader fed any bytes, then the fill-in rules and
// validation on whatever reads: a document written out reads back as itself.
#include "config/config.h"

#include <cstring>

#include "config/config_json.h"
#include "fuzz/fuzz_support.h"

using namespace kestrune;

namespace {

// Session secrets from a fixed byte, so that a run repeats exactly.
class FixedRandom final : public base::RandomSource {
 public:
  base::Status fill(unsigned char* out, size_t size) override {
    std::memset(out, 0x5a, size);
    return {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  (void)json::readRecord<config::Config>(text, {.rejectUnknown = true});
  (void)json::readRecord<config::Config>(text, {.firstValue = true});
  auto cfg = config::readConfig(text);
  if (!cfg) return 0;
  FixedRandom random;
  fuzz::require(config::normalize(*cfg, random).has_value(), "normalize fails with a working random source");
  (void)config::Validate(*cfg);
  const std::string written = config::writeConfig(*cfg);
  const auto again = config::readConfig(written);
  fuzz::require(again.has_value(), "a written document does not read");
  // Compared as text: Config's == compares free-form members with Boost's
  // comparison, whose cost grows with the square of their depth.
  fuzz::require(config::writeConfig(*again) == written, "a written document reads as another");
  return 0;
}
