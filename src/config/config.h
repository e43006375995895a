// The configuration document: its records, the default document, the fill-in
// rules applied to every loaded or accepted document, and validation with the
// administrator-facing German messages. Reading and writing its JSON text live
// in config/config_json.h; the file and its lock live in config/store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "json/value.h"

namespace kestrune::config {

// A session ended by its logout before it expired.
struct RevokedSession {
  std::string ID{};     // auth::SessionID of its token
  int64_t Expires = 0;  // the token's own expiry, after which the entry can go
  bool operator==(const RevokedSession&) const = default;
};

struct ServerConfig {
  std::string Listen{};
  std::string AdminUsername{};
  std::string AdminPasswordHash{};
  std::string SessionSecret{};
  std::string TimeZone{};      // IANA name for times in templates; "" is the machine's zone
  std::string MetricsToken{};  // the bearer token of GET /metrics; "" turns the route off
  // Peers whose X-Forwarded-For and X-Forwarded-Proto are believed: addresses or CIDR ranges.
  std::vector<std::string> TrustedProxies{};
  std::vector<RevokedSession> RevokedSessions{};
  // PEM files of the listener's certificate chain and private key, both or neither;
  // with them it speaks HTTPS only. Read at start-up and on SIGHUP.
  std::string TLSCertFile{};
  std::string TLSKeyFile{};
  bool operator==(const ServerConfig&) const = default;
};

struct DiveraConfig {
  std::string BaseURL{};
  std::string AccessKey{};
  int64_t UCR = 0;
  int64_t TimeoutS = 0;
  bool DryRun = false;
  bool operator==(const DiveraConfig&) const = default;
};

using TokenMap = std::map<std::string, std::string>;  // byte-ordered keys

// The words of IngressConfig::Unmatched.
inline constexpr std::string_view kUnmatchedError = "error";
inline constexpr std::string_view kUnmatchedIgnore = "ignore";

struct IngressConfig {
  bool AllowUnauthenticated = false;
  std::optional<TokenMap> NtfyTokens{};     // absent is written as null
  std::optional<TokenMap> WebhookTokens{};  // absent is written as null
  std::optional<std::vector<std::string>> GotifyTokens{};
  // What a message that no mapping matches is answered with: "error" (or "", as documents
  // written before the choice existed read) a failure, "ignore" success; see kUnmatched*.
  std::string Unmatched{};
  bool operator==(const IngressConfig&) const = default;
};

// The delivery journal's settings, read at start-up.
struct JournalConfig {
  bool Enabled = true;
  int64_t RetentionDays = 30;
  int64_t MaxEntries = 100'000;
  bool operator==(const JournalConfig&) const = default;
};

struct Mapping {
  std::string ID{};
  std::string Name{};
  bool Enabled = false;
  std::string Source{};
  std::string ChannelRegex{};
  std::string TitleRegex{};
  std::string MessageRegex{};
  int64_t MinPriority = 0;
  std::string Target{};
  std::string TitleTemplate{};
  std::string TextTemplate{};
  std::string AddressTemplate{};
  int64_t NotificationType = 0;
  std::vector<int64_t> Clusters{};
  std::map<std::string, int64_t> ClusterRoutes{};  // unit id in decimal -> notification type
  std::vector<int64_t> Groups{};
  std::vector<int64_t> Users{};
  std::vector<int64_t> Vehicles{};
  bool SendPush = false;
  bool SendSMS = false;
  bool SendCall = false;
  bool SendMail = false;
  bool SendPager = false;
  bool PrivateMode = false;
  json::Object Extra{};  // further payload members; numbers are doubles
  // Rules for senders that repeat themselves. All optional; left empty, the mapping
  // behaves as one without them.
  std::string ConditionTemplate{};  // renders to "", "false" or "0" (trimmed): the mapping does not match
  std::string KeyTemplate{};        // what makes two messages "the same"; "" uses title, text and address
  int64_t RepeatS = 0;              // the same key within this many seconds is not sent again; 0: off
  int64_t MaxPerHour = 0;           // Divera requests in any sliding hour at most; 0: no cap
  std::string ForeignIDTemplate{};  // the Divera object's foreign_id (Einsatznummer) when not empty
  bool operator==(const Mapping&) const = default;
};

struct Config {
  int64_t Version = 0;
  ServerConfig Server{};
  DiveraConfig Divera{};
  IngressConfig Ingress{};
  std::optional<std::vector<Mapping>> Mappings{};  // absent is written as null
  // Absent in documents written before the journal existed: they keep the defaults,
  // and stay byte for byte as they were until a save that sets it.
  std::optional<JournalConfig> Journal{};
  bool operator==(const Config&) const = default;
};

// Whether a message that no mapping matches is answered as a success.
bool ignoresUnmatched(const IngressConfig& ingress);

// The journal settings of `cfg`, the defaults when it has none.
JournalConfig journalSettings(const Config& cfg);

// The Divera base URL of new documents; a build setting.
const std::string& defaultBaseURL();

// A new session secret: 32 random bytes, URL-safe Base64 without padding (43 characters).
base::Result<std::string> randomSecret(base::RandomSource& random = base::systemRandom());

// The document written when no file exists, with a new session secret.
base::Result<Config> Default(base::RandomSource& random = base::systemRandom());

// Fills in empty settings in place; fails only when the random source fails,
// in which case `cfg` is unchanged.
base::Status normalize(Config& cfg, base::RandomSource& random = base::systemRandom());

// The first violation as an invalid-input error with its German message, or success.
base::Status Validate(const Config& cfg);

// Validate's rule that the TLS files come both or not at all, on its own for start-up,
// which takes a stored document as it is but cannot serve half of a TLS setting.
base::Status validateTLSFiles(const ServerConfig& server);

// Whether `server` names TLS files, that is, the listener speaks HTTPS.
bool usesTLS(const ServerConfig& server);

}  // namespace kestrune::config
