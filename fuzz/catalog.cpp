// The catalog's readers of Divera documents fed any JSON text: every item
// found has a positive id and a label, each list is sorted and holds an id once.
#include "divera/catalog.h"

#include <set>

#include "fuzz/fuzz_support.h"
#include "json/parse.h"

using namespace kestrune;

namespace {

void checkItems(std::span<const divera::CatalogItem> items) {
  std::set<int64_t> ids;
  for (const auto& item : items) {
    fuzz::require(item.ID > 0, "an item without a positive id");
    fuzz::require(!item.Label.empty(), "an item without a label");
    fuzz::require(ids.insert(item.ID).second, "an id twice in one list");
  }
}

void checkCatalog(const divera::DiveraCatalog& catalog) {
  for (const auto* list : {&catalog.Units, &catalog.Groups, &catalog.Persons, &catalog.Vehicles}) {
    if (list->has_value()) fuzz::require(!(*list)->empty(), "a present list without items");
    checkItems(divera::items(*list));
  }
  divera::DiveraCatalog sorted = catalog;
  divera::sortCatalog(sorted);
  fuzz::require(sorted == catalog, "a list out of order");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::asText(data, size);
  if (const auto persons = divera::parseV3Persons(text)) checkItems(*persons);
  const auto raw = json::parse(text);
  if (!raw) return 0;
  const divera::DiveraCatalog catalog = divera::extractCatalog(*raw);
  checkCatalog(catalog);
  return 0;
}
