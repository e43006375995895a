/*
 * Answers the admin page's catalog request in JSON. diveraCatalogReply runs the pull, then either
 * moves its report into a 200 reply or hands the error to failureReply, which picks the status
 * from the error's kind and from whether a call to Divera failed. The recordFields overloads give
 * the two reply structs their JSON names and order.
 */
#include "httpserver/catalog_reply.h"

#include <string>
#include <vector>

#include "divera/catalog_pull.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

struct CatalogReply {
  divera::DiveraCatalog Catalog;
  divera::CatalogDiagnostics Diagnostics;
  bool OK = true;
  std::vector<std::string> Warnings;
};

struct PullFailureReply {
  std::string Error;
  std::string Response;
  int64_t StatusCode = 0;
};

// Declared in byte order of the JSON names, which is how these objects are written.
json::Fields<CatalogReply> recordFields(std::type_identity<CatalogReply>) {
  static constexpr json::Field<CatalogReply> fields[] = {
      json::field<&CatalogReply::Catalog>("catalog"),
      json::field<&CatalogReply::Diagnostics>("diagnostics"),
      json::field<&CatalogReply::OK>("ok"),
      json::field<&CatalogReply::Warnings>("warnings"),
  };
  return fields;
}

json::Fields<PullFailureReply> recordFields(std::type_identity<PullFailureReply>) {
  static constexpr json::Field<PullFailureReply> fields[] = {
      json::field<&PullFailureReply::Error>("error"),
      json::field<&PullFailureReply::Response>("response"),
      json::field<&PullFailureReply::StatusCode>("status_code"),
  };
  return fields;
}

http::Response failureReply(const divera::CatalogFailure& failure) {
  const base::ErrorKind kind = failure.error.kind();
  // Without a failed call the reply carries the error text alone, with no response body or
  // status_code member.
  if (!failure.callFailed) {
    return errorJSON(kind == base::ErrorKind::Unavailable ? 502 : 500, failure.error.text());
  }
  // A missing or refused key is the administrator's to fix, everything else is Divera's.
  const bool keyRefused =
      kind == base::ErrorKind::Unauthenticated || kind == base::ErrorKind::PermissionDenied;
  // Divera's own status travels inside the JSON and does not become ours: a PermissionDenied
  // failure with StatusCode 403 is answered with HTTP 400 and "status_code":403.
  return writeJSON(keyRefused ? 400 : 502, PullFailureReply{failure.error.text(), failure.response.Body,
                                                            failure.response.StatusCode});
}

}  // namespace

http::Response diveraCatalogReply(const divera::Client& divera, std::stop_token stop) {
  auto pulled = divera::pullCatalog(divera, stop);
  if (!pulled) return failureReply(pulled.error());
  // Filled by position, so reordering the members of CatalogReply means reordering these values
  // too.
  return writeJSON(200, CatalogReply{std::move(pulled->Catalog), std::move(pulled->Diagnostics), true,
                                     std::move(pulled->Warnings)});
}

http::Response Server::apiDiveraCatalog(const http::Request& request) const {
  return diveraCatalogReply(divera, request.stop);
}

}  // namespace kestrune::httpserver
