// The readers of credentials fed any header value: whatever Basic credentials
// they find split at the first colon, so the user name holds none.
#include "fuzz/fuzz_support.h"
#include "http/request.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Request request;
  request.headers.set("Authorization", fuzz::asText(data, size));
  if (const auto credentials = request.basicAuth()) {
    fuzz::require(credentials->user.find(':') == std::string::npos, "a user name with a colon");
  }
  return 0;
}
