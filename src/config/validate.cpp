#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <set>
#include <string_view>

#include "base/ip_address.h"
#include "base/pattern.h"
#include "base/strings.h"
#include "base/time_zone.h"
#include "config/config.h"
#include "config/vocabulary.h"

namespace kestrune::config {
namespace {

constexpr int64_t kMinTimeoutS = 1;
constexpr int64_t kMaxTimeoutS = 300;
constexpr int64_t kMinNotificationType = 0;
constexpr int64_t kMaxNotificationType = 4;
// A journal kept for less than a day or more than ten years, or with fewer entries than a
// busy hour brings, is a typing error rather than a choice.
constexpr int64_t kMinRetentionDays = 1;
constexpr int64_t kMaxRetentionDays = 3650;
constexpr int64_t kMinJournalEntries = 100;
constexpr int64_t kMaxJournalEntries = 10'000'000;

// Every rule here is about the document as given.
std::unexpected<base::Error> invalid(std::string text) {
  return base::fail(std::move(text), base::ErrorKind::InvalidInput);
}

bool blank(std::string_view text) {
  return base::trimSpace(text).empty();
}

// The regular-expression parser's complaint about `pattern`, or empty when it compiles.
std::string regexError(const std::string& pattern) {
  const RE2 re(pattern, base::patternOptions());
  return re.ok() ? std::string() : re.error();
}

base::Status validateMapping(const Mapping& m, size_t position, std::set<std::string_view>& seenIDs) {
  if (blank(m.ID)) return invalid("mapping " + std::to_string(position) + ": id fehlt");
  const std::string id = base::goQuote(m.ID);
  if (!seenIDs.insert(m.ID).second) return invalid("mapping id " + id + " ist doppelt");
  if (!isSourceWord(m.Source)) {
    return invalid("mapping " + id + ": unbekannte quelle " + base::goQuote(m.Source));
  }
  if (findTargetKind(m.Target) == nullptr) {
    return invalid("mapping " + id + ": unbekanntes ziel " + base::goQuote(m.Target));
  }
  const std::pair<std::string_view, const std::string*> patterns[] = {
      {"channel_regex", &m.ChannelRegex},
      {"title_regex", &m.TitleRegex},
      {"message_regex", &m.MessageRegex},
  };
  for (const auto& [key, pattern] : patterns) {
    if (pattern->empty()) continue;
    if (const std::string error = regexError(*pattern); !error.empty()) {
      return invalid("mapping " + id + ": " + std::string(key) +
                     " ist kein gültiger regulärer Ausdruck: " + error);
    }
  }
  if (m.NotificationType < kMinNotificationType || m.NotificationType > kMaxNotificationType) {
    return invalid("mapping " + id + ": notification_type muss 0..4 sein");
  }
  return {};
}

// Only web addresses with a host: the client would refuse anything else at the
// first delivery, long after the administrator saved it. Blanks around the
// address are the page's to trim and are not held against it here.
bool isWebAddress(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(base::trimSpace(text));
  if (!url) return false;
  const auto scheme = url->scheme_id();
  return (scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https) &&
         url->has_authority() && !url->host().empty();
}

}  // namespace

bool usesTLS(const ServerConfig& server) {
  return !blank(server.TLSCertFile);
}

base::Status validateTLSFiles(const ServerConfig& server) {
  if (blank(server.TLSCertFile) != blank(server.TLSKeyFile)) {
    return invalid("server.tls_cert_file und server.tls_key_file müssen beide gesetzt oder beide leer sein");
  }
  return {};
}

base::Status Validate(const Config& cfg) {
  if (blank(cfg.Server.Listen)) return invalid("server.listen darf nicht leer sein");
  if (blank(cfg.Server.AdminUsername)) return invalid("server.admin_username darf nicht leer sein");
  if (!base::TimeZone::named(cfg.Server.TimeZone)) {
    return invalid("server.time_zone: unbekannte Zeitzone " + base::goQuote(cfg.Server.TimeZone));
  }
  for (const std::string& proxy : cfg.Server.TrustedProxies) {
    if (!base::parseIPRange(proxy)) {
      return invalid("server.trusted_proxies: " + base::goQuote(proxy) +
                     " ist weder eine IP-Adresse noch ein CIDR-Bereich");
    }
  }
  if (auto status = validateTLSFiles(cfg.Server); !status) return status;
  // Empty is filled in with the default before the document is stored.
  if (!cfg.Divera.BaseURL.empty() && !isWebAddress(cfg.Divera.BaseURL)) {
    return invalid("divera.base_url muss eine http://- oder https://-Adresse mit Host sein, nicht " +
                   base::goQuote(cfg.Divera.BaseURL));
  }
  if (cfg.Divera.TimeoutS < kMinTimeoutS || cfg.Divera.TimeoutS > kMaxTimeoutS) {
    return invalid("divera.timeout_seconds muss zwischen 1 und 300 liegen");
  }
  if (cfg.Journal) {
    const JournalConfig& j = *cfg.Journal;
    if (j.RetentionDays < kMinRetentionDays || j.RetentionDays > kMaxRetentionDays) {
      return invalid("journal.retention_days muss zwischen " + std::to_string(kMinRetentionDays) + " und " +
                     std::to_string(kMaxRetentionDays) + " liegen");
    }
    if (j.MaxEntries < kMinJournalEntries || j.MaxEntries > kMaxJournalEntries) {
      return invalid("journal.max_entries muss zwischen " + std::to_string(kMinJournalEntries) + " und " +
                     std::to_string(kMaxJournalEntries) + " liegen");
    }
  }
  if (!cfg.Mappings) return {};
  std::set<std::string_view> seenIDs;
  for (size_t i = 0; i < cfg.Mappings->size(); ++i) {
    if (auto status = validateMapping((*cfg.Mappings)[i], i + 1, seenIDs); !status) return status;
  }
  return {};
}

}  // namespace kestrune::config
