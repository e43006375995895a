/*
 * Splits a Basic Authorization value into user and password, or gives nothing when the scheme, the
 * Base64 or the colon is missing or malformed.
 */
#include "http/basic_auth.h"

#include "base/base64.h"
#include "http/headers.h"

namespace kestrune::http {

std::optional<Credentials> parseBasicAuthorization(std::string_view authorization) {
  static constexpr std::string_view kPrefix = "Basic ";
  if (authorization.size() < kPrefix.size() || !equalFold(authorization.substr(0, kPrefix.size()), kPrefix)) {
    return std::nullopt;
  }
  const auto decoded = base::base64Decode(authorization.substr(kPrefix.size()),
                                          base::Base64Alphabet::Standard, base::Base64Padding::Padded);
  if (!decoded) return std::nullopt;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // "a:b:c" gives user "a" and password "b:c"; ":" alone gives two empty strings.
  return Credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace kestrune::http
