/*
 * Turns a pull/all document into the list of units that can be pulled, and marks catalog items
 * with the unit they came from. Extraction walks "data"."ucr", passes each object to a collector
 * that checks ids and drops duplicates, and then takes the sorted result out of it. Input of an
 * unexpected shape gives an empty list, zero or a null pointer instead of an error. Only the
 * annotation changes its argument, and it can be run again on the same catalog without adding a
 * second note.
 */
#include "divera/catalog_units.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/numbers.h"
#include "base/strings.h"

namespace kestrune::divera {
namespace {

// The pointer leads into `raw`, so it is valid only as long as that document.
const json::Object* dataObject(const json::Value& raw) {
  if (!raw.is_object()) return nullptr;
  const json::Value* data = raw.get_object().if_contains("data");
  return data != nullptr && data->is_object() ? &data->get_object() : nullptr;
}

// With cluster 7, name "Nord" and shortname "N1" give "Nord (N1)", equal texts give just "Nord",
// and neither gives "Einheit 7".
std::string unitLabel(const json::Object& m, int64_t clusterID) {
  std::string name = anyString(m.if_contains("name"));
  std::string shortName = anyString(m.if_contains("shortname"));
  if (name.empty()) return shortName.empty() ? "Einheit " + std::to_string(clusterID) : shortName;
  if (!shortName.empty() && shortName != name) name += " (" + shortName + ")";
  return name;
}

class RefCollector {
 public:
  // Offers `m` with the id its position implies (0 for none). Ids beyond the
  // int64 range are no ids: no such unit exists, and pulling one would only fail.
  void add(const json::Object& m, int64_t implicitID) {
    const AcceptedInt own = positiveInt64(m.if_contains("id"));
    // The object's own id wins over its key: {"12": {"id": 15}} is held as 15.
    const int64_t id = own.accepted ? own.value : implicitID;
    const AcceptedInt cluster = positiveInt64(m.if_contains("cluster_id"));
    if (id <= 0 || !cluster.accepted) return;
    UCRRef ref{id, cluster.value, unitLabel(m, cluster.value)};
    // The map holds positions, not pointers, because refs_ may reallocate as it grows.
    const auto [at, fresh] = byID_.try_emplace(id, refs_.size());
    if (fresh) {
      refs_.push_back(std::move(ref));
    } else {
      refs_[at->second] = std::move(ref);
    }
  }

  std::vector<UCRRef> sorted() && {
    // Each label is lower-cased once, not in every comparison.
    std::vector<std::pair<std::string, UCRRef>> keyed;
    keyed.reserve(refs_.size());
    // std::move is only a cast here, so the label is still intact when its lower-cased key is
    // made.
    for (UCRRef& ref : refs_) keyed.emplace_back(base::toLowerUnicode(ref.Label), std::move(ref));
    std::ranges::sort(keyed, [](const auto& a, const auto& b) {
      return std::tie(a.first, a.second.UCRID) < std::tie(b.first, b.second.UCRID);
    });
    std::vector<UCRRef> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
  }

 private:
  std::vector<UCRRef> refs_;
  std::unordered_map<int64_t, size_t> byID_;
};

}  // namespace

std::vector<UCRRef> extractUCRRefs(const json::Value& raw) {
  const json::Object* data = dataObject(raw);
  const json::Value* ucr = data != nullptr ? data->if_contains("ucr") : nullptr;
  if (ucr == nullptr) return {};
  RefCollector collector;
  if (ucr->is_array()) {
    for (const json::Value& element : ucr->get_array()) {
      if (element.is_object()) collector.add(element.get_object(), 0);
    }
  } else if (ucr->is_object()) {
    for (const auto& member : ucr->get_object()) {
      if (!member.value().is_object()) continue;
      // A key that is no number gives 0, so such an entry counts only with an id of its own.
      const base::ParsedInt key = base::parseInt64({member.key().data(), member.key().size()});
      collector.add(member.value().get_object(), key.ok ? key.value : 0);
    }
  }
  return std::move(collector).sorted();
}

int64_t extractActiveUCR(const json::Value& raw) {
  const json::Object* data = dataObject(raw);
  return data != nullptr ? positiveInt64(data->if_contains("ucr_active")).value : 0;
}

// The pointer leads into `refs`. An id of 0 matches nothing from extractUCRRefs, which keeps
// positive ids only.
const UCRRef* findUCRRef(std::span<const UCRRef> refs, int64_t id) {
  const auto found = std::ranges::find(refs, id, &UCRRef::UCRID);
  return found != refs.end() ? &*found : nullptr;
}

void annotateCatalogWithUnit(DiveraCatalog& c, const UCRRef& ref) {
  if (ref.ClusterID <= 0) return;
  const std::string cluster = std::to_string(ref.ClusterID);
  const std::string unit = ref.Label.empty() ? "Einheit " + cluster : ref.Label;
  const std::string suffix = "Einheit: " + unit + " · Cluster-ID " + cluster;
  // Units are the clusters themselves and need no such note.
  for (CatalogList* list : {&c.Groups, &c.Persons, &c.Vehicles}) {
    if (!*list) continue;
    for (CatalogItem& item : **list) {
      // The suffix contains this text itself, so an item already marked keeps its first unit.
      if (item.Subtitle.contains("Cluster-ID ")) continue;
      item.Subtitle = item.Subtitle.empty() ? suffix : item.Subtitle + " · " + suffix;
    }
  }
}

}  // namespace kestrune::divera
