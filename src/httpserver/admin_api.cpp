#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config_json.h"
#include "httpserver/client_address.h"
#include "httpserver/limits.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

// The configuration as the admin page sees it: everything but the password hash,
// the session secret and the ended sessions, which have no member here and so can
// be neither read nor sent. The TLS files are shown but never taken from the page:
// a path sent there would make the service read any file it can reach as its key.
struct EditableServerConfig {
  std::string Listen;
  std::string AdminUsername;
  std::string MetricsToken;
  std::vector<std::string> TrustedProxies;
  // "" is the machine's zone; a document sent without it keeps the stored zone.
  std::optional<std::string> TimeZone;
  std::string TLSCertFile;  // ignored on input
  std::string TLSKeyFile;   // ignored on input
};

struct EditableConfig {
  int64_t Version = 0;  // ignored on input
  EditableServerConfig Server;
  config::DiveraConfig Divera;
  config::IngressConfig Ingress;
  std::optional<std::vector<config::Mapping>> Mappings;
  // Absent while the stored document has none (the defaults apply); a document sent
  // without it keeps the stored settings.
  std::optional<config::JournalConfig> Journal;
};

struct SavedReply {
  bool ok = true;
  EditableConfig config;
};

json::Fields<EditableServerConfig> recordFields(std::type_identity<EditableServerConfig>) {
  static constexpr json::Field<EditableServerConfig> fields[] = {
      json::field<&EditableServerConfig::Listen>("listen"),
      json::field<&EditableServerConfig::AdminUsername>("admin_username"),
      json::field<&EditableServerConfig::MetricsToken>("metrics_token", json::Omit::WhenEmpty),
      json::field<&EditableServerConfig::TrustedProxies>("trusted_proxies", json::Omit::WhenEmpty),
      json::field<&EditableServerConfig::TimeZone>("time_zone", json::Omit::WhenEmpty),
      json::field<&EditableServerConfig::TLSCertFile>("tls_cert_file", json::Omit::WhenEmpty),
      json::field<&EditableServerConfig::TLSKeyFile>("tls_key_file", json::Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<EditableConfig> recordFields(std::type_identity<EditableConfig>) {
  static constexpr json::Field<EditableConfig> fields[] = {
      json::field<&EditableConfig::Version>("version"),
      json::field<&EditableConfig::Server>("server"),
      json::field<&EditableConfig::Divera>("divera"),
      json::field<&EditableConfig::Ingress>("ingress"),
      json::field<&EditableConfig::Mappings>("mappings"),
      json::field<&EditableConfig::Journal>("journal", json::Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<SavedReply> recordFields(std::type_identity<SavedReply>) {
  static constexpr json::Field<SavedReply> fields[] = {
      json::field<&SavedReply::ok>("ok"),
      json::field<&SavedReply::config>("config"),
  };
  return fields;
}

EditableConfig makeEditable(const config::Config& cfg) {
  return {cfg.Version,
          {cfg.Server.Listen, cfg.Server.AdminUsername, cfg.Server.MetricsToken, cfg.Server.TrustedProxies,
           cfg.Server.TimeZone, cfg.Server.TLSCertFile, cfg.Server.TLSKeyFile},
          cfg.Divera,
          cfg.Ingress,
          cfg.Mappings,
          cfg.Journal};
}

// The stored document with the edited one put in: the two secrets, the ended sessions
// and the TLS files of `current`, version 1, the server members trimmed, the zone and
// the journal settings of `current` where the edit has none, everything else exactly as sent.
config::Config applyEdits(EditableConfig edited, const config::Config& current) {
  config::Config next;
  next.Version = 1;
  next.Server.Listen = base::trimSpace(edited.Server.Listen);
  next.Server.AdminUsername = base::trimSpace(edited.Server.AdminUsername);
  next.Server.MetricsToken = base::trimSpace(edited.Server.MetricsToken);
  for (const std::string& proxy : edited.Server.TrustedProxies) {
    next.Server.TrustedProxies.emplace_back(base::trimSpace(proxy));
  }
  next.Server.AdminPasswordHash = current.Server.AdminPasswordHash;
  next.Server.SessionSecret = current.Server.SessionSecret;
  next.Server.RevokedSessions = current.Server.RevokedSessions;
  next.Server.TLSCertFile = current.Server.TLSCertFile;
  next.Server.TLSKeyFile = current.Server.TLSKeyFile;
  next.Server.TimeZone =
      edited.Server.TimeZone ? base::trimSpace(*edited.Server.TimeZone) : current.Server.TimeZone;
  next.Divera = std::move(edited.Divera);
  next.Ingress = std::move(edited.Ingress);
  next.Mappings = std::move(edited.Mappings);
  next.Journal = edited.Journal ? edited.Journal : current.Journal;
  return next;
}

}  // namespace

std::vector<Route> Server::adminAPIRoutes() const {
  return {
      row("GET /ui/api/config", &Server::apiConfig, true),
      // A save writes and syncs the file.
      blockingRow("PUT /ui/api/config", &Server::apiConfig, true),
      blockingRow("GET /ui/api/divera247/catalog", &Server::apiDiveraCatalog, true),
      row("POST /ui/api/preview", &Server::apiPreview, true),
      row("GET /ui/api/rules/capped", &Server::apiCapped, true),
      row("GET /ui/api/vocabulary", &Server::apiVocabulary, true),
      blockingRow("POST /ui/test-divera", &Server::testDivera, true),
  };
}

http::Response Server::apiConfig(const http::Request& request) const {
  if (request.method == "GET") return writeJSON(200, makeEditable(*store.snapshot()));
  if (request.method != "PUT") {
    http::Response response = http::Response::plainText(405, "method not allowed");
    response.headers.set("Allow", "GET, PUT");
    return response;
  }

  // A document that does not end within the limit reads as cut off.
  const std::string_view body = std::string_view(request.body).substr(0, limits::kConfigBodyLimit);
  base::Result<EditableConfig> edited =
      json::readRecord<EditableConfig>(body, {.rejectUnknown = true, .firstValue = true});
  if (!edited) return errorJSON(400, "Ungültige Konfiguration: " + edited.error().text());

  // The secrets are taken from the document being replaced, under the store's
  // write lock, so that a password change landing meanwhile is never undone.
  const base::Status saved = store.Update([&](config::Config& cfg) -> base::Status {
    config::Config next = applyEdits(std::move(*edited), cfg);
    // Checked before defaults are filled in, so that e.g. a time-out of 0 is refused, not replaced.
    if (auto valid = config::Validate(next); !valid) return valid;
    // The rules of a replacement: filled in, then checked again.
    if (auto filled = config::normalize(next); !filled) return filled;
    if (auto valid = config::Validate(next); !valid) return valid;
    cfg = std::move(next);
    return {};
  });
  if (!saved) {
    // A document against the rules is the sender's to fix; a failed save is ours.
    const int status = saved.error().kind() == base::ErrorKind::InvalidInput ? 400 : 500;
    return errorJSON(status, saved.error().text());
  }
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  noteAdmin(journal::AdminEventKind::ConfigSaved, cfg->Server.AdminUsername, client(request));
  return writeJSON(200, SavedReply{true, makeEditable(*cfg)});
}

}  // namespace kestrune::httpserver
