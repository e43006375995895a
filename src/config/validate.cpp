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
#include "tmpl/template.h"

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
// A year of repeat suppression and a hundred thousand alarms an hour are beyond any real
// need; larger numbers are typing errors.
constexpr int64_t kMaxRepeatS = 31'536'000;
constexpr int64_t kMaxPerHour = 100'000;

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

// The parser's complaint about the template `text`, or empty when it parses.
std::string templateError(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = tmpl::Template::parse("m", text);
  return parsed ? std::string() : parsed.error().text();
}

base::Status checkRange(std::string_view id, std::string_view key, int64_t value, int64_t max) {
  if (value >= 0 && value <= max) return {};
  return invalid("mapping " + std::string(id) + ": " + std::string(key) + " muss zwischen 0 und " +
                 std::to_string(max) + " liegen");
}

// The members for senders that repeat themselves and for closing alarms; `id` is quoted.
base::Status validateRepeatRules(const Mapping& m, const std::string& id) {
  const std::pair<std::string_view, const std::string*> templates[] = {
      {"condition_template", &m.ConditionTemplate},
      {"key_template", &m.KeyTemplate},
      {"foreign_id_template", &m.ForeignIDTemplate},
  };
  for (const auto& [key, text] : templates) {
    if (const std::string error = templateError(*text); !error.empty()) {
      return invalid("mapping " + id + ": " + std::string(key) + " ist keine gültige Vorlage: " + error);
    }
  }
  if (auto status = checkRange(id, "repeat_seconds", m.RepeatS, kMaxRepeatS); !status) return status;
  if (auto status = checkRange(id, "max_per_hour", m.MaxPerHour, kMaxPerHour); !status) return status;
  // Without a key there is no telling which alarm a "resolved" message means.
  if (findTargetKind(m.Target)->action == TargetAction::Close && blank(m.KeyTemplate)) {
    return invalid("mapping " + id + ": Zum Beenden wird ein Schlüssel benötigt");
  }
  return {};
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
  return validateRepeatRules(m, id);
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
  if (const std::string_view u = cfg.Ingress.Unmatched;
      !u.empty() && u != kUnmatchedError && u != kUnmatchedIgnore) {
    return invalid("ingress.unmatched muss \"error\" oder \"ignore\" sein, nicht " + base::goQuote(u));
  }
  if (!cfg.Mappings) return {};
  std::set<std::string_view> seenIDs;
  for (size_t i = 0; i < cfg.Mappings->size(); ++i) {
    if (auto status = validateMapping((*cfg.Mappings)[i], i + 1, seenIDs); !status) return status;
  }
  return {};
}

}  // namespace kestrune::config
