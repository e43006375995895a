#include "base/time.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "journal/journal.h"

namespace kestrune::httpserver {
namespace {

struct HealthReply {
  bool ok = true;
  std::string time;
  // "ok", "disabled" or "error: ..."; a journal that cannot write stops no delivery, so
  // the service stays ok.
  std::string journal;
};

json::Fields<HealthReply> recordFields(std::type_identity<HealthReply>) {
  static constexpr json::Field<HealthReply> fields[] = {
      json::field<&HealthReply::ok>("ok"),
      json::field<&HealthReply::time>("time"),
      json::field<&HealthReply::journal>("journal"),
  };
  return fields;
}

}  // namespace

std::vector<Route> Server::healthRoutes() const {
  return {row("GET /healthz", &Server::health, false)};
}

http::Response Server::health(const http::Request&) const {
  return writeJSON(200, HealthReply{true, base::formatRFC3339(clock()), journal.status()});
}

}  // namespace kestrune::httpserver
