#include "base/time.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

struct healthReply {
  bool ok = true;
  std::string time;
};

json::Fields<healthReply> recordFields(std::type_identity<healthReply>) {
  static constexpr json::Field<healthReply> fields[] = {
      json::field<&healthReply::ok>("ok"),
      json::field<&healthReply::time>("time"),
  };
  return fields;
}

}  // namespace

std::vector<Route> Server::healthRoutes() const {
  return {row("GET /healthz", &Server::health, false)};
}

http::Response Server::health(const http::Request&) const {
  return writeJSON(200, healthReply{true, base::formatRFC3339(clock())});
}

}  // namespace kestrune::httpserver
