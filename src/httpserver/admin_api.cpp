#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/config_json.h"
#include "httpserver/limits.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

// The configuration as the admin page sees it: everything but the password hash
// and the session secret, which have no member here and so can be neither read
// nor sent.
struct editableServerConfig {
  std::string Listen;
  std::string AdminUsername;
};

struct editableConfig {
  int64_t Version = 0;  // ignored on input
  editableServerConfig Server;
  config::DiveraConfig Divera;
  config::IngressConfig Ingress;
  std::optional<std::vector<config::Mapping>> Mappings;
};

struct savedReply {
  bool ok = true;
  editableConfig config;
};

json::Fields<editableServerConfig> recordFields(std::type_identity<editableServerConfig>) {
  static constexpr json::Field<editableServerConfig> fields[] = {
      json::field<&editableServerConfig::Listen>("listen"),
      json::field<&editableServerConfig::AdminUsername>("admin_username"),
  };
  return fields;
}

json::Fields<editableConfig> recordFields(std::type_identity<editableConfig>) {
  static constexpr json::Field<editableConfig> fields[] = {
      json::field<&editableConfig::Version>("version"),   json::field<&editableConfig::Server>("server"),
      json::field<&editableConfig::Divera>("divera"),     json::field<&editableConfig::Ingress>("ingress"),
      json::field<&editableConfig::Mappings>("mappings"),
  };
  return fields;
}

json::Fields<savedReply> recordFields(std::type_identity<savedReply>) {
  static constexpr json::Field<savedReply> fields[] = {
      json::field<&savedReply::ok>("ok"),
      json::field<&savedReply::config>("config"),
  };
  return fields;
}

editableConfig makeEditable(const config::Config& cfg) {
  return {cfg.Version, {cfg.Server.Listen, cfg.Server.AdminUsername}, cfg.Divera, cfg.Ingress, cfg.Mappings};
}

// The stored document with the edited one put in: the two secrets of `current`,
// version 1, the server members trimmed, everything else exactly as sent.
config::Config applyEdits(editableConfig edited, const config::Config& current) {
  config::Config next;
  next.Version = 1;
  next.Server.Listen = base::trimSpace(edited.Server.Listen);
  next.Server.AdminUsername = base::trimSpace(edited.Server.AdminUsername);
  next.Server.AdminPasswordHash = current.Server.AdminPasswordHash;
  next.Server.SessionSecret = current.Server.SessionSecret;
  next.Divera = std::move(edited.Divera);
  next.Ingress = std::move(edited.Ingress);
  next.Mappings = std::move(edited.Mappings);
  return next;
}

}  // namespace

std::vector<Route> Server::adminAPIRoutes() const {
  return {
      row("GET /ui/api/config", &Server::apiConfig, true),
      row("PUT /ui/api/config", &Server::apiConfig, true),
      row("GET /ui/api/divera247/catalog", &Server::apiDiveraCatalog, true),
      row("POST /ui/api/preview", &Server::apiPreview, true),
      row("GET /ui/api/vocabulary", &Server::apiVocabulary, true),
      row("POST /ui/test-divera", &Server::testDivera, true),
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
  base::Result<editableConfig> edited =
      json::readRecord<editableConfig>(body, {.rejectUnknown = true, .firstValue = true});
  if (!edited) return errorJSON(400, "Ungültige Konfiguration: " + edited.error().text());

  // The secrets are taken from the document being replaced, under the store's
  // write lock, so that a password change landing meanwhile is never undone.
  bool rejected = false;
  const base::Status saved = store.Update([&](config::Config& cfg) -> base::Status {
    config::Config next = applyEdits(std::move(*edited), cfg);
    // Checked before defaults are filled in, so that e.g. a time-out of 0 is refused, not replaced.
    if (auto valid = config::Validate(next); !valid) {
      rejected = true;
      return valid;
    }
    // The rules of a replacement: filled in, then checked again.
    if (auto filled = config::normalize(next); !filled) return filled;
    if (auto valid = config::Validate(next); !valid) return valid;
    cfg = std::move(next);
    return {};
  });
  if (!saved) return errorJSON(rejected ? 400 : 500, saved.error().text());
  return writeJSON(200, savedReply{true, makeEditable(*store.snapshot())});
}

}  // namespace kestrune::httpserver
