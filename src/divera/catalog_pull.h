// The whole pull of the catalog behind the admin page: the account's pull/all
// document, every other unit's own pull/all run side by side, the version-3
// user list when no persons turned up, and the counters and warnings that say
// how it went. The rules for reading the documents live in divera/catalog.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "divera/catalog.h"
#include "divera/client.h"
#include "json/record.h"

namespace kestrune::divera {

inline constexpr std::size_t kMaxParallelUnitPulls = 6;  // per-unit pulls in flight per catalog
inline constexpr std::size_t kMaxFailureExamples = 3;    // failed units named in the warning

// How the pull went. JSON members in byte order, which is how they are written.
struct CatalogDiagnostics {
  int64_t AvailableUCRCount = 0;
  int64_t PersonCount = 0;
  std::string PersonSource;
  int64_t V2UCRCalls = 1;  // the first pull counts
  int64_t V2UCRSuccesses = 1;
  int64_t V3UserCalls = 0;
  int64_t V3UserSuccesses = 0;
};

json::Fields<CatalogDiagnostics> recordFields(std::type_identity<CatalogDiagnostics>);

// A catalog, possibly incomplete: what failed along the way is in the warnings.
struct CatalogReport {
  DiveraCatalog Catalog;
  CatalogDiagnostics Diagnostics;
  std::vector<std::string> Warnings;  // German, for the administrator
};

// Why no catalog came about at all.
struct CatalogFailure {
  base::Error error;
  // The first pull's call failed, with the kind the client gave it, and
  // `response` is Divera's reply to it (status 0 when none came). Otherwise its
  // reply was no JSON (Unavailable) or the service itself failed.
  bool callFailed = false;
  Response response;
};

// Pulls the catalog through `divera`; `stop` ends running calls and keeps
// waiting ones from being sent. Fails only when the first pull yields nothing
// to build on; any later failure becomes a warning.
std::expected<CatalogReport, CatalogFailure> pullCatalog(const Client& divera, const std::stop_token& stop);

}  // namespace kestrune::divera
