#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <string_view>

#include "base/strings.h"
#include "config/config.h"

namespace kestrune::config {
namespace {

constexpr std::array<std::string_view, 5> kSources = {"", "any", "ntfy", "gotify", "webhook"};
constexpr std::array<std::string_view, 7> kTargets = {"alarm",      "alarms", "news",  "message",
                                                      "mitteilung", "event",  "termin"};
constexpr int64_t kMinTimeoutS = 1;
constexpr int64_t kMaxTimeoutS = 300;
constexpr int64_t kMinNotificationType = 0;
constexpr int64_t kMaxNotificationType = 4;

bool contains(std::span<const std::string_view> words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Every rule here is about the document as given.
std::unexpected<base::Error> invalid(std::string text) {
  return base::fail(std::move(text), base::ErrorKind::InvalidInput);
}

bool blank(std::string_view text) {
  return base::trimSpace(text).empty();
}

// The regular-expression parser's complaint about `pattern`, or empty when it compiles.
std::string regexError(const std::string& pattern) {
  RE2::Options options;  // Perl classes, leftmost-first: the dialect that matching uses
  options.set_log_errors(false);
  const RE2 re(pattern, options);
  return re.ok() ? std::string() : re.error();
}

base::Status validateMapping(const Mapping& m, size_t position, std::set<std::string_view>& seenIDs) {
  if (blank(m.ID)) return invalid("mapping " + std::to_string(position) + ": id fehlt");
  const std::string id = base::goQuote(m.ID);
  if (!seenIDs.insert(m.ID).second) return invalid("mapping id " + id + " ist doppelt");
  if (!contains(kSources, m.Source)) {
    return invalid("mapping " + id + ": unbekannte quelle " + base::goQuote(m.Source));
  }
  if (!contains(kTargets, base::toLowerUnicode(m.Target))) {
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

}  // namespace

base::Status Validate(const Config& cfg) {
  if (blank(cfg.Server.Listen)) return invalid("server.listen darf nicht leer sein");
  if (blank(cfg.Server.AdminUsername)) return invalid("server.admin_username darf nicht leer sein");
  if (cfg.Divera.TimeoutS < kMinTimeoutS || cfg.Divera.TimeoutS > kMaxTimeoutS) {
    return invalid("divera.timeout_seconds muss zwischen 1 und 300 liegen");
  }
  if (!cfg.Mappings) return {};
  std::set<std::string_view> seenIDs;
  for (size_t i = 0; i < cfg.Mappings->size(); ++i) {
    if (auto status = validateMapping((*cfg.Mappings)[i], i + 1, seenIDs); !status) return status;
  }
  return {};
}

}  // namespace kestrune::config
