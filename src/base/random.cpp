/*
 * Draws bytes from OpenSSL's generator through one shared source without state of its own;
 * randomBytes returns either the whole filled string or the source's error.
 */
#include "base/random.h"

#include <climits>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace kestrune::base {
namespace {

class OpenSSLRandom final : public RandomSource {
 public:
  Status fill(unsigned char* out, size_t size) override {
    while (size > 0) {
      // RAND_bytes takes its length as an int, so a larger request goes in chunks of at most
      // INT_MAX bytes; size 0 succeeds without a call.
      const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
      if (RAND_bytes(out, chunk) != 1) {
        char reason[256];
        ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
        return fail(std::string("secure random source failed: ") + reason);
      }
      out += chunk;
      size -= static_cast<size_t>(chunk);
    }
    return {};
  }
};

}  // namespace

RandomSource& systemRandom() {
  static OpenSSLRandom source;
  return source;
}

Result<std::string> randomBytes(size_t size, RandomSource& source) {
  std::string bytes(size, '\0');
  if (auto status = source.fill(reinterpret_cast<unsigned char*>(bytes.data()), size); !status) {
    return fail(status.error());
  }
  return bytes;
}

}  // namespace kestrune::base
