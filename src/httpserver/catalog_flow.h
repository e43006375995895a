// The catalog request of the admin page: it finds the unit references in
// Divera's pull/all document, pulls every other unit's data in parallel, falls
// back to the version-3 user list for persons, and composes the reply. The
// extraction and merge rules it applies live in httpserver/catalog.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "http/response.h"
#include "httpserver/catalog.h"
#include "json/value.h"

namespace kestrune::divera {
class Client;
}

namespace kestrune::httpserver {

inline constexpr std::size_t kMaxParallelUnitPulls = 6;  // per-unit pulls in flight per request
inline constexpr std::size_t kMaxFailureExamples = 3;    // failed units named in the warning

// One unit the access key may act for (a user-cluster relation).
struct ucrRef {
  int64_t UCRID = 0;      // sent as "ucr" to pull that unit's data
  int64_t ClusterID = 0;  // the unit's id
  std::string Label;      // never empty
  bool operator==(const ucrRef&) const = default;
};

// The unit references under "data"."ucr" of a pull/all document (an array of
// objects or an object keyed by reference id), each with positive ids, unique by
// UCRID (the later one wins), ordered by lower-cased label, then UCRID.
std::vector<ucrRef> extractUCRRefs(const json::Value& raw);

// The number rule's value of "data"."ucr_active", or 0 when there is no such object.
int64_t extractActiveUCR(const json::Value& raw);

// The first reference in `refs` whose UCRID is `id`, or nullptr.
const ucrRef* findUCRRef(std::span<const ucrRef> refs, int64_t id);

// Appends "Einheit: <label> · Cluster-ID <id>" to the subtitle of every group,
// person and vehicle of `c` that names no cluster yet; no change unless
// ref.ClusterID is positive.
void annotateCatalogWithUnit(diveraCatalog& c, const ucrRef& ref);

// The whole catalog request against `divera`, cancelled by `stop`: 200 with
// the catalog, warnings and counters, or 400/502 when the first pull fails.
http::Response diveraCatalogReply(const divera::Client& divera, std::stop_token stop);

}  // namespace kestrune::httpserver
