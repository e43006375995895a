/*
 * Feeds Authorization values to tokenFromAuthorization and compares the token that comes back,
 * which is the trimmed rest for Bearer, and for Basic the decoded password, or the user when the
 * password is empty.
 */
#include "httpserver/authorization_token.h"

#include <gtest/gtest.h>

namespace kestrune::httpserver {
namespace {

TEST(TokenFromAuthorization, ReadsBearerAndBasicValues) {
  // The scheme matches in any letter case, but a blank must follow it: "BEARER \t tok" passes,
  // "Bearer\ttok" does not.
  const struct {
    const char* name;
    std::string_view authorization;
    std::optional<std::string> want;
  } cases[] = {
      {"bearer, trimmed", "BEARER \t tok  ", "tok"},
      {"bearer keeps the token's case", "bearer ToK", "ToK"},
      {"bearer with blanks only", "Bearer    ", std::nullopt},
      {"bearer with a tab instead of a blank", "Bearer\ttok", std::nullopt},
      {"basic password", "Basic dXNlcjpwYXNz", "pass"},                     // user:pass
      {"basic user when the password is empty", "basic dXNlcjo=", "user"},  // user:
      {"basic with nothing in it", "Basic Og==", std::nullopt},             // :
      {"basic without a colon", "Basic dXNlcnBhc3M=", std::nullopt},
      {"basic that does not decode", "Basic ***", std::nullopt},
      {"basic without padding", "Basic dXNlcjo", std::nullopt},
      {"no scheme", "tok", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so a row that wants nullopt also fails on an empty string.
    EXPECT_EQ(tokenFromAuthorization(c.authorization), c.want);
  }
}

}  // namespace
}  // namespace kestrune::httpserver
