// The catalog of Divera master data offered on the admin page: its records and
// the pure functions that find units, groups, persons and vehicles in Divera
// documents of any shape, merge lists by id and order them. No I/O happens here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace kestrune::divera {

struct CatalogItem {
  int64_t ID = 0;        // greater than 0 in every list
  std::string Label;     // never empty
  std::string Subtitle;  // omitted from JSON when empty
  bool operator==(const CatalogItem&) const = default;
};

// A list that may be absent (written as null) or present (written as an array).
using CatalogList = std::optional<std::vector<CatalogItem>>;

struct DiveraCatalog {
  CatalogList Units = std::nullopt;
  CatalogList Groups = std::nullopt;
  CatalogList Persons = std::nullopt;
  CatalogList Vehicles = std::nullopt;
  bool operator==(const DiveraCatalog&) const = default;
};

// JSON: {"id", "label", "subtitle"} and {"units", "groups", "persons", "vehicles"}
// in that order; see the members for omission and null.
json::Fields<CatalogItem> recordFields(std::type_identity<CatalogItem>);
json::Fields<DiveraCatalog> recordFields(std::type_identity<DiveraCatalog>);

// The result of the number rule: `value`, and whether it counts as an id.
struct AcceptedInt {
  int64_t value = 0;
  bool accepted = false;
};

// Every unit, group, person and vehicle found anywhere in `raw`, each list
// sorted and absent when nothing of its kind was found.
DiveraCatalog extractCatalog(const json::Value& raw);

// The kind of item ("units", "groups", "persons", "vehicles") that an object at
// the "/"-joined member-name path is, or empty when it is no item.
std::string_view classifyCatalogPath(std::string_view path);

// The id of `m` read as an item of `kind` (any kind word, empty included), or
// nothing when no id member holds an accepted number.
std::optional<int64_t> objectIDForKind(const json::Object& m, std::string_view kind);

// The number rule: texts read as trimmed decimal integers, numbers truncated
// toward zero; accepted when greater than 0. `v` may be null (absent).
AcceptedInt positiveInt64(const json::Value* v);

// The text rule: a trimmed text, a number as its truncated decimal text, else
// empty. `v` may be null (absent).
std::string anyString(const json::Value* v);

// The display name of `m`: the first name-like member, else "ID <id>".
std::string objectLabel(const json::Object& m, int64_t id);

// The further details of `m` joined with " · ", without repeats; possibly empty.
std::string objectSubtitle(const json::Object& m);

// The persons of a "/api/v3/user-cluster-relations" reply, merged and sorted,
// or the decoder's error when the body is not such an array.
base::Result<std::vector<CatalogItem>> parseV3Persons(std::string_view body);

// The items of `list`, none when it is absent.
inline std::span<const CatalogItem> items(const CatalogList& list) {
  return list ? std::span<const CatalogItem>(*list) : std::span<const CatalogItem>();
}

// `base` and `add` merged by id (a placeholder or shorter held label yields to
// a new one, an empty new subtitle keeps the held one), items without a
// positive id dropped, in catalog order.
std::vector<CatalogItem> mergeCatalogItems(std::span<const CatalogItem> base,
                                           std::span<const CatalogItem> add);

// Makes each of dst's four lists the merge of itself and src's list (so all become present).
void mergeDiveraCatalog(DiveraCatalog& dst, const DiveraCatalog& src);

// Orders each present list by lower-cased label in byte order, then by id.
void sortCatalog(DiveraCatalog& c);

}  // namespace kestrune::divera
