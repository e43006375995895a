// The units an access key may act for, as the catalog reads them from a
// pull/all document (its user-cluster relations), and the note that ties a
// unit's groups, persons and vehicles to it. Pure functions; no I/O happens here.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "divera/catalog.h"
#include "json/value.h"

namespace kestrune::divera {

// One unit the access key may act for (a user-cluster relation).
struct UCRRef {
  int64_t UCRID = 0;      // sent as "ucr" to pull that unit's data
  int64_t ClusterID = 0;  // the unit's id
  std::string Label;      // never empty
  bool operator==(const UCRRef&) const = default;
};

// The unit references under "data"."ucr" of a pull/all document (an array of
// objects or an object keyed by reference id), each with positive ids, unique by
// UCRID (the later one wins), ordered by lower-cased label, then UCRID.
std::vector<UCRRef> extractUCRRefs(const json::Value& raw);

// The number rule's value of "data"."ucr_active", or 0 when there is no such object.
int64_t extractActiveUCR(const json::Value& raw);

// The first reference in `refs` whose UCRID is `id`, or nullptr.
const UCRRef* findUCRRef(std::span<const UCRRef> refs, int64_t id);

// Appends "Einheit: <label> · Cluster-ID <id>" to the subtitle of every group,
// person and vehicle of `c` that names no cluster yet; no change unless
// ref.ClusterID is positive.
void annotateCatalogWithUnit(DiveraCatalog& c, const UCRRef& ref);

}  // namespace kestrune::divera
