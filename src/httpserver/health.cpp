#include "base/time.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

struct HealthReply {
  bool ok = true;
  std::string time;
};

json::Fields<HealthReply> recordFields(std::type_identity<HealthReply>) {
  static constexpr json::Field<HealthReply> fields[] = {
      json::field<&HealthReply::ok>("ok"),
      json::field<&HealthReply::time>("time"),
  };
  return fields;
}

}  // namespace

http::Response Server::health(const http::Request&) const {
  return writeJSON(200, HealthReply{true, base::formatRFC3339(base::now())});
}

http::Response Server::rootRedirect(const http::Request& request) const {
  return http::Response::redirect(request, "/ui/", 302);
}

}  // namespace kestrune::httpserver
