/*
 * Checks password hashes and signed session tokens against fixed texts, so that a change made to
 * writer and reader alike still shows up. Hashes are made and checked back, and finished ones go
 * straight to CheckPassword. Tokens written by SignSession go on to VerifySession, OpenSession and
 * SessionID. The time a token is judged by is passed in as an Instant, so no session test depends
 * on the clock.
 */
#include "auth/auth.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::auth {
namespace {

// Vectors below were computed independently with Python's hashlib/hmac and
// cross-checked with `openssl dgst -sha256 -hmac`.

// Hands out 0x00, 0x01, 0x02, ... so that a salt is predictable.
struct CountingRandom final : base::RandomSource {
  // Goes on where the last call stopped, so two hashes from one source get different salts unless
  // next is set back. Being an unsigned char, next wraps from 0xff to 0x00.
  base::Status fill(unsigned char* out, size_t size) override {
    for (size_t i = 0; i < size; ++i) out[i] = next++;
    return {};
  }
  unsigned char next = 0;
};

// "Grüße 1!" stretched over 10000 rounds with the salt "kestrune-salt-02".
constexpr const char* kPassword = "Grüße 1!";
// Ten thousand rounds is also the smallest count these tests see accepted, as 9999 is refused
// below. Raising that floor breaks each test that uses this hash.
constexpr const char* kTenThousandRounds =
    "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc";

constexpr std::string_view kSecret = "s3cret";
constexpr base::Instant kExpiry{1700000000, 0};

// The stored text is scheme, rounds, salt and digest, parted by $. Sixteen counted bytes, 0x00 to
// 0x0f, make the 22 Base64 letters of the salt; salt and digest are both unpadded.
TEST(HashPassword, WritesTheStoredFormat) {
  CountingRandom random;
  EXPECT_EQ(HashPassword("geheim", random).value(),
            "sha256$150000$AAECAwQFBgcICQoLDA0ODw$aVnKz1mmVpqdut2AYA9VbXVafbRgXdbr/k9DC/BtaLU");
  // The first hash moved the counter on by its sixteen salt bytes. Without this reset the second
  // salt would start at 0x10 and the expected text would not come out.
  random.next = 0;
  EXPECT_EQ(HashPassword("", random).value(),
            "sha256$150000$AAECAwQFBgcICQoLDA0ODw$wQlfxphLclKqTSItpCDsPuy6t7hhhIPbo+ojeYUKNac");
}

TEST(HashPassword, SaltsEveryHashAndChecksBack) {
  const std::string first = HashPassword(kPassword).value();
  const std::string second = HashPassword(kPassword).value();
  // 7 characters for the scheme and its $, 6 for 150000, 1 for $, 22 for a 16-byte salt, 1 for $
  // and 43 for a 32-byte digest make 80.
  EXPECT_EQ(first.size(), 80u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(CheckPassword(first, kPassword));
  EXPECT_TRUE(CheckPassword(second, kPassword));
  EXPECT_FALSE(CheckPassword(first, "Grüße 1"));
  EXPECT_FALSE(CheckPassword(first, ""));

  const std::string empty = HashPassword("").value();
  EXPECT_TRUE(CheckPassword(empty, ""));
  EXPECT_FALSE(CheckPassword(empty, " "));
}

TEST(HashPassword, ReportsFailingRandomSource) {
  struct Broken final : base::RandomSource {
    base::Status fill(unsigned char*, size_t) override { return base::fail("entropy gone"); }
  } broken;
  const auto hash = HashPassword("geheim", broken);
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().text(), "entropy gone");
}

// The round count is read from the hash itself, not taken from the 150000 that HashPassword
// writes, and a leading + on it is accepted.
TEST(CheckPassword, AcceptsHashesWrittenElsewhere) {
  EXPECT_TRUE(CheckPassword(kTenThousandRounds, kPassword));
  EXPECT_TRUE(CheckPassword(
      "sha256$+10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc", kPassword));
  // A salt of any length, here five bytes, and the empty password.
  EXPECT_TRUE(CheckPassword("sha256$10000$YWJjZGU$+A+uFRaV5U2+XuH1CC/DTr2E9z01AVgu02DtfZ75eis", ""));
}

// Apart from the 9999-round hash and the empty text, each case is kTenThousandRounds with one
// thing changed, and the password is the right one, so a wrong acceptance points at a single rule.
TEST(CheckPassword, RejectsMalformedHashes) {
  struct Case {
    const char* why;
    const char* encoded;
  };
  const Case cases[] = {
      {"scheme in upper case",
       "SHA256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      // A correct hash over 9999 rounds: only the floor can reject it.
      {"too few rounds", "sha256$9999$a2VzdHJ1bmUtc2FsdC0wMg$iPanYfE9I0wdJHlwynQF3BkkmiQH2SaNkk8TOmNQGKE"},
      {"negative rounds", "sha256$-10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"rounds not decimal", "sha256$1e4$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"rounds empty", "sha256$$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"fifth field", "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc$"},
      {"three fields", "sha256$10000$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"padded salt", "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg==$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"padded digest", "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc="},
      {"URL-safe digest", "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O-gCXoJ_XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"digest one letter off",
       "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$xMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc"},
      {"digest a byte short",
       "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7Q"},
      {"trailing line feed",
       "sha256$10000$a2VzdHJ1bmUtc2FsdC0wMg$wMqM6p4O+gCXoJ/XQb0Y2ynP2lWYdyQfR5K1xM4Z7fc\n"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(CheckPassword(c.encoded, kPassword));
  }
}

TEST(CheckPassword, StopsStretchingWhenAskedTo) {
  std::stop_source gone;
  gone.request_stop();
  const base::Result<bool> cancelled = CheckPassword(gone.get_token(), kTenThousandRounds, kPassword);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), base::ErrorKind::Cancelled);

  // Until it fires, the answer is the one without a stop token; malformed hashes need no stretching.
  const std::stop_source live;
  EXPECT_EQ(CheckPassword(live.get_token(), kTenThousandRounds, kPassword), true);
  EXPECT_EQ(CheckPassword(live.get_token(), kTenThousandRounds, "falsch"), false);
  // The stop has already been asked for here, yet the result is false and not Cancelled: 9999
  // rounds are refused before any stretching starts.
  EXPECT_EQ(CheckPassword(gone.get_token(), "sha256$9999$YWJjZGU$x", kPassword), false);
}

// The dot in the user name must not be taken for the dot that parts payload and signature. The
// token opens ten seconds before its expiry, but neither under another secret nor one second
// after.
TEST(OpenSession, GivesTheUserNameAndTheExpiry) {
  const std::string token = SignSession(kSecret, "ad.min", kExpiry).value();
  const std::optional<Session> session = OpenSession(kSecret, token, {kExpiry.seconds - 10, 0});
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->username, "ad.min");
  EXPECT_EQ(session->expires, kExpiry.seconds);
  EXPECT_FALSE(OpenSession("other secret", token, {kExpiry.seconds - 10, 0}).has_value());
  EXPECT_FALSE(OpenSession(kSecret, token, {kExpiry.seconds + 1, 0}).has_value());
}

TEST(SessionID, NamesATokenWithoutRevealingIt) {
  const std::string token = SignSession(kSecret, "admin", kExpiry).value();
  const std::string id = SessionID(token);
  // SHA-256 of the token text, as `printf %s TOKEN | sha256sum` gives it, in URL-safe Base64.
  EXPECT_EQ(id, "WFydTK8rw3tMwgQH_PyGqiylPXiXkTCtr89Bb8C--bM");
  EXPECT_EQ(SessionID(token), id);
  EXPECT_NE(SessionID(token + "x"), id);
}

TEST(SignSession, WritesTheTokenFormat) {
  struct Case {
    const char* username;
    const char* token;
  };
  const Case cases[] = {
      {"admin", "YWRtaW58MTcwMDAwMDAwMA.KHxvvfffcrIQrbuOgG8_hcr_GW-0Z0Qf0dKj4lBWdHQ"},
      {"ad.min", "YWQubWlufDE3MDAwMDAwMDA.Y3Ngmxdvvtf889DZA_85XSrOdjUZB_JOW31BwFIp9hk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username);
    EXPECT_EQ(SignSession(kSecret, c.username, kExpiry).value(), c.token);
    EXPECT_EQ(VerifySession(kSecret, c.token, kExpiry), c.username);
  }
  // The fraction of the expiry second is dropped.
  EXPECT_EQ(SignSession(kSecret, "admin", {1700000000, 999999999}).value(), cases[0].token);
}

// Expiry is compared in whole seconds: 1700000000.999999999 still passes, 1700000001 does not.
TEST(VerifySession, AcceptsThroughoutTheExpirySecond) {
  const std::string token = SignSession(kSecret, "admin", kExpiry).value();
  EXPECT_EQ(VerifySession(kSecret, token, {kExpiry.seconds - 3600, 0}), "admin");
  EXPECT_EQ(VerifySession(kSecret, token, {kExpiry.seconds, 999999999}), "admin");
  EXPECT_EQ(VerifySession(kSecret, token, {kExpiry.seconds + 1, 0}), std::nullopt);
}

TEST(VerifySession, RejectsForeignTokens) {
  const std::string token = SignSession(kSecret, "admin", kExpiry).value();
  const size_t dot = token.find('.');
  const std::string payload = token.substr(0, dot);
  const std::string signature = token.substr(dot + 1);
  std::string changed = token;
  // The fifth signature letter becomes A, or B if it was A already, so the token differs whatever
  // the signature is. This letter carries six signature bits, whereas the last of the 43 carries
  // only four.
  changed[dot + 5] = changed[dot + 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* why;
    std::string token;
  };
  // The cases called signed bring a signature of their own, so there the payload rules have to
  // refuse the token, not just the signature check.
  const Case cases[] = {
      {"changed signature letter", changed},
      {"third field", token + ".x"},
      {"no signature", payload},
      {"empty signature", payload + "."},
      {"padded signature", token + "="},
      {"padded payload", payload + "==." + signature},
      {"signed user name with |", "YXxifDE3MDAwMDAwMDA.CvbZ_To-5mZAL_ZeO5no-4w1PfE6m1nfqFIwWJ0RVyo"},
      {"signed payload with a third field",
       "YWRtaW58MTcwMDAwMDAwMHx4.Qn0mHt1k3K1nx4xe38PPMyt0yzEIEoahZs9o3AFOhHI"},
      {"signed expiry not a number", "YWRtaW58c29vbg.uw1M_AIZX92DdYdgbDgJXRH3XGaaRDL_WhrOKk6SARI"},
      {"signed empty expiry", "YWRtaW58.Lkk-TJNVKluzSOzAibnIFvhPQ-2RGpSobxzcbyPXRQ4"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(VerifySession(kSecret, c.token, kExpiry), std::nullopt);
  }
  EXPECT_EQ(VerifySession("other secret", token, kExpiry), std::nullopt);
  // An explicit "+" on the expiry is still a number.
  EXPECT_EQ(
      VerifySession(kSecret, "YWRtaW58KzE3MDAwMDAwMDA.odytA0Ny_afBvVbnKTLRSdo9pdIkUJGblUlaCE3qZms", kExpiry),
      "admin");
}

}  // namespace
}  // namespace kestrune::auth
