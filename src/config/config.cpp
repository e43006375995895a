/*
 * Builds the default configuration document and fills gaps in existing ones. Both paths draw a
 * missing session secret from the caller's random source and share the same base URL and timeout,
 * while the listen address and admin name are repeated in each and must be changed together. A
 * failing random source is passed on as an error before any document is returned or altered.
 */
#include "config/config.h"

#include "base/base64.h"

#ifndef KESTRUNE_DIVERA_BASE_URL
#error "KESTRUNE_DIVERA_BASE_URL must be defined by the build"
#endif

namespace kestrune::config {
namespace {

constexpr int64_t kDefaultTimeoutS = 15;
constexpr size_t kSecretBytes = 32;

Mapping exampleMapping() {
  Mapping m;
  m.ID = "example-ntfy-alarm";
  m.Name = "Beispiel ntfy -> Alarm";
  // Stays off until someone enables it, so a new document forwards nothing through the example.
  m.Enabled = false;
  m.Source = "ntfy";
  m.ChannelRegex = "^alarm$";
  m.Target = "alarm";
  m.TitleTemplate = "{{if .Title}}{{.Title}}{{else}}ALARM{{end}}";
  m.TextTemplate = "{{.Message}}";
  m.NotificationType = 2;
  m.SendPush = true;
  return m;
}

}  // namespace

bool ignoresUnmatched(const IngressConfig& ingress) {
  // Only the exact word "ignore" counts; "" and any other text read as the error setting.
  return ingress.Unmatched == kUnmatchedIgnore;
}

JournalConfig journalSettings(const Config& cfg) {
  return cfg.Journal.value_or(JournalConfig{});
}

const std::string& defaultBaseURL() {
  static const std::string url = KESTRUNE_DIVERA_BASE_URL;
  return url;
}

base::Result<std::string> randomSecret(base::RandomSource& random) {
  auto bytes = base::randomBytes(kSecretBytes, random);
  if (!bytes) return base::fail(std::move(bytes.error()));
  return base::base64Encode(*bytes, base::Base64Alphabet::URL);
}

base::Result<Config> Default(base::RandomSource& random) {
  auto secret = randomSecret(random);
  if (!secret) return base::fail(std::move(secret.error()));
  Config cfg;
  cfg.Version = 1;
  cfg.Server = {.Listen = ":8080",
                .AdminUsername = "admin",
                .AdminPasswordHash = "",
                .SessionSecret = *secret,
                .TimeZone = "Europe/Berlin"};
  // New documents start in dry run and without an access key. normalize leaves both fields alone,
  // so it never switches a loaded document's dry run on or off.
  cfg.Divera = {
      .BaseURL = defaultBaseURL(), .AccessKey = "", .UCR = 0, .TimeoutS = kDefaultTimeoutS, .DryRun = true};
  cfg.Ingress = {.AllowUnauthenticated = false,
                 .NtfyTokens = TokenMap{},
                 .WebhookTokens = TokenMap{},
                 .GotifyTokens = std::vector<std::string>{},
                 // Monitoring senders retry what fails; a message meant for no rule is no outage.
                 .Unmatched = std::string(kUnmatchedIgnore)};
  cfg.Mappings = std::vector<Mapping>{exampleMapping()};
  return cfg;
}

// Running it again changes nothing, since each step acts only on an empty, zero or absent setting.
// An empty TimeZone or Unmatched and absent Mappings or Journal are left alone, because those
// states have meanings of their own.
base::Status normalize(Config& cfg, base::RandomSource& random) {
  // The secret is drawn first so that a failing source leaves `cfg` untouched.
  std::string secret;
  if (cfg.Server.SessionSecret.empty()) {
    auto drawn = randomSecret(random);
    if (!drawn) return base::fail(std::move(drawn.error()));
    secret = std::move(*drawn);
  }
  if (cfg.Version == 0) cfg.Version = 1;
  if (cfg.Server.Listen.empty()) cfg.Server.Listen = ":8080";
  if (cfg.Server.AdminUsername.empty()) cfg.Server.AdminUsername = "admin";
  if (cfg.Server.SessionSecret.empty()) cfg.Server.SessionSecret = std::move(secret);
  if (cfg.Divera.BaseURL.empty()) cfg.Divera.BaseURL = defaultBaseURL();
  // Negative values are replaced too: -5 becomes 15, while 1 stays.
  if (cfg.Divera.TimeoutS <= 0) cfg.Divera.TimeoutS = kDefaultTimeoutS;
  // An absent list becomes an empty one, so it is no longer written as null.
  if (!cfg.Ingress.NtfyTokens) cfg.Ingress.NtfyTokens.emplace();
  if (!cfg.Ingress.WebhookTokens) cfg.Ingress.WebhookTokens.emplace();
  if (!cfg.Ingress.GotifyTokens) cfg.Ingress.GotifyTokens.emplace();
  return {};
}

}  // namespace kestrune::config
