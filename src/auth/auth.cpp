#include "auth/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ranges>
#include <vector>

#include "base/base64.h"
#include "base/numbers.h"
#include "base/strings.h"

namespace kestrune::auth {
namespace {

constexpr std::string_view kScheme = "sha256";
constexpr int64_t kRounds = 150000;
// Hashes written by other tools may use fewer rounds than we do, but never
// fewer than this.
constexpr int64_t kMinRounds = 10000;
constexpr size_t kSaltBytes = 16;
// Rounds between two looks at the stop token: a few hundred microseconds of work.
constexpr int64_t kRoundsPerStopCheck = 4096;

// The pieces of `text` between every `separator`, when there are exactly `count`.
std::optional<std::vector<std::string_view>> splitExactly(std::string_view text, char separator,
                                                          size_t count) {
  std::vector<std::string_view> fields;
  for (const auto field : std::views::split(text, separator)) {
    if (fields.size() == count) return std::nullopt;
    fields.emplace_back(field.begin(), field.end());
  }
  if (fields.size() != count) return std::nullopt;
  return fields;
}

using MDPtr = std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)>;
using MDContextPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// SHA-256 of salt and password, then rounds-1 times SHA-256 of the previous
// digest, salt and password. One buffer holds digest, salt and password in that
// order and one context with a fetched algorithm is reused, so a round costs one
// hash and no allocation or algorithm lookup (the one-shot SHA256() looks the
// algorithm up on every call, which triples the cost of a login). A fired `stop`
// ends the work between two rounds.
base::Result<std::string> stretch(std::string_view password, std::string_view salt, int64_t rounds,
                                  std::stop_token stop) {
  const MDPtr sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr), &EVP_MD_free);
  const MDContextPtr context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!sha256 || !context) return base::fail("sha256 is not available");

  std::vector<unsigned char> buffer(SHA256_DIGEST_LENGTH + salt.size() + password.size());
  unsigned char* const digest = buffer.data();
  std::ranges::copy(password, std::ranges::copy(salt, digest + SHA256_DIGEST_LENGTH).out);
  // Writing the new digest over the old one is safe: Update has consumed the
  // input before Final writes.
  const auto hash = [&](const unsigned char* data, size_t size) {
    return EVP_DigestInit_ex2(context.get(), sha256.get(), nullptr) == 1 &&
           EVP_DigestUpdate(context.get(), data, size) == 1 &&
           EVP_DigestFinal_ex(context.get(), digest, nullptr) == 1;
  };

  bool ok = hash(digest + SHA256_DIGEST_LENGTH, buffer.size() - SHA256_DIGEST_LENGTH);
  for (int64_t round = 1; ok && round < rounds; ++round) {
    if (round % kRoundsPerStopCheck == 0 && stop.stop_requested()) {
      return base::fail("password check cancelled", base::ErrorKind::Cancelled);
    }
    ok = hash(buffer.data(), buffer.size());
  }
  if (!ok) return base::fail("sha256 failed");
  return std::string(reinterpret_cast<const char*>(digest), SHA256_DIGEST_LENGTH);
}

std::optional<std::string> sessionSignature(std::string_view secret, std::string_view payload) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &size) == nullptr) {
    return std::nullopt;
  }
  return base::base64Encode(std::string_view(reinterpret_cast<const char*>(mac), size),
                            base::Base64Alphabet::URL);
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, base::RandomSource& random) {
  auto salt = base::randomBytes(kSaltBytes, random);
  if (!salt) return base::fail(salt.error());
  auto digest = stretch(password, *salt, kRounds, {});
  if (!digest) return base::fail(digest.error());
  return std::string(kScheme) + '$' + std::to_string(kRounds) + '$' +
         base::base64Encode(*salt, base::Base64Alphabet::Standard) + '$' +
         base::base64Encode(*digest, base::Base64Alphabet::Standard);
}

base::Result<bool> CheckPassword(std::stop_token stop, std::string_view encoded, std::string_view password) {
  const auto fields = splitExactly(encoded, '$', 4);
  if (!fields || (*fields)[0] != kScheme) return false;
  const base::ParsedInt rounds = base::parseInt64((*fields)[1]);
  if (!rounds.ok || rounds.value < kMinRounds) return false;
  const auto salt = base::base64Decode((*fields)[2], base::Base64Alphabet::Standard);
  const auto expected = base::base64Decode((*fields)[3], base::Base64Alphabet::Standard);
  if (!salt || !expected) return false;
  auto digest = stretch(password, *salt, rounds.value, std::move(stop));
  if (!digest) {
    if (digest.error().kind() == base::ErrorKind::Cancelled) return base::fail(std::move(digest.error()));
    return false;
  }
  return base::constantTimeEqual(*digest, *expected);
}

bool CheckPassword(std::string_view encoded, std::string_view password) {
  return CheckPassword({}, encoded, password).value_or(false);
}

base::Result<std::string> SignSession(std::string_view secret, std::string_view username,
                                      base::Instant expires) {
  const std::string payload = std::string(username) + '|' + std::to_string(expires.seconds);
  const auto signature = sessionSignature(secret, payload);
  if (!signature) return base::fail("hmac-sha256 failed");
  return base::base64Encode(payload, base::Base64Alphabet::URL) + '.' + *signature;
}

std::optional<Session> OpenSession(std::string_view secret, std::string_view token, base::Instant now) {
  const auto fields = splitExactly(token, '.', 2);
  if (!fields) return std::nullopt;
  const auto payload = base::base64Decode((*fields)[0], base::Base64Alphabet::URL);
  if (!payload) return std::nullopt;
  const auto signature = sessionSignature(secret, *payload);
  if (!signature || !base::constantTimeEqual(*signature, (*fields)[1])) return std::nullopt;
  const auto parts = splitExactly(*payload, '|', 2);
  if (!parts) return std::nullopt;
  const base::ParsedInt expiry = base::parseInt64((*parts)[1]);
  // The token stays valid throughout the second its expiry names.
  if (!expiry.ok || expiry.value < now.seconds) return std::nullopt;
  return Session{std::string((*parts)[0]), expiry.value};
}

std::optional<std::string> VerifySession(std::string_view secret, std::string_view token, base::Instant now) {
  std::optional<Session> session = OpenSession(secret, token, now);
  if (!session) return std::nullopt;
  return std::move(session->username);
}

std::string SessionID(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return base::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
                            base::Base64Alphabet::URL);
}

}  // namespace kestrune::auth
