/*
 * Turns JSON replies into sorted pick lists of units, groups, persons and vehicles. Extractor
 * walks a document of unknown layout, decides an object's kind from the names on its path, and
 * takes id, label and subtitle from whichever known members it finds; the first object of a kind
 * with a given id wins. parseV3Persons instead reads a reply of fixed records. mergeCatalogItems
 * joins lists by id, and both ways end in sortItems, which orders by lower-cased label and then
 * id.
 */
#include "divera/catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/numbers.h"
#include "base/strings.h"

namespace kestrune::divera {
namespace {

constexpr std::string_view kCollectionKey = "__collection_key_id";
constexpr std::string_view kPartSeparator = " \u00b7 ";

struct Kind {
  std::string_view word;
  CatalogList DiveraCatalog::*list;
};
// Indexed by the values of KindIndex.
constexpr Kind kKinds[] = {
    {"units", &DiveraCatalog::Units},
    {"groups", &DiveraCatalog::Groups},
    {"persons", &DiveraCatalog::Persons},
    {"vehicles", &DiveraCatalog::Vehicles},
};
// The values index kKinds and Extractor::seen_ and are the bit positions in PathFacts::keywords.
// kNoKind stands last and so doubles as the number of kinds; a new kind goes before it, with its
// row at the same position in kKinds.
enum KindIndex { kUnits, kGroups, kPersons, kVehicles, kNoKind };

// Which keyword families a lower-cased path contains, one bit per kind.
unsigned keywordsIn(std::string_view lowered) {
  const auto containsAny = [lowered](std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [lowered](std::string_view w) { return lowered.contains(w); });
  };
  unsigned bits = 0;
  if (containsAny({"vehicle", "fahrzeug"})) bits |= 1u << kVehicles;
  if (containsAny({"user_cluster_relation", "user-cluster-relation", "userclusterrelation", "consumer",
                   "member", "person", "/user"})) {
    bits |= 1u << kPersons;
  }
  if (containsAny({"group", "gruppen"})) bits |= 1u << kGroups;
  // Families overlap: "user_cluster_relation" also contains "cluster" and so sets the bits of
  // persons and units. kindOf settles this by asking for persons first.
  if (containsAny({"cluster", "unit", "standort", "einheit"})) bits |= 1u << kUnits;
  return bits;
}

// The walk keeps no path text, only what classification needs of it. A path
// only grows by "/" and a name, and no keyword spans that "/" ("/user" may
// start with it), so the keywords of a path are those of its parent plus those
// of the new part; and "users" at its end can only come from the last name.
struct PathFacts {
  unsigned keywords = 0;
  // Catches a top-level "users", which has no slash before it and so misses the keyword "/user".
  // Elements of an array keep this flag with the array's path; a further name sets it anew, while
  // keyword bits are passed down.
  bool endsWithUsers = false;
  bool empty = true;
};

// The slash is put before the name ahead of the search, so that "/user" can match. Example:
// "Cluster" at the root sets the bit of units; "Vehicles" below it is searched as "/vehicles" and
// adds that of vehicles, which kindOf prefers.
PathFacts childPath(const PathFacts& parent, std::string_view name) {
  std::string part = base::toLowerUnicode(name);
  if (!parent.empty) part.insert(part.begin(), '/');
  return {parent.keywords | keywordsIn(part), part.ends_with("users"), part.empty()};
}

KindIndex kindOf(const PathFacts& path) {
  // The first family in this order decides.
  if (path.keywords & 1u << kVehicles) return kVehicles;
  if (path.keywords & 1u << kPersons || path.endsWithUsers) return kPersons;
  if (path.keywords & 1u << kGroups) return kGroups;
  if (path.keywords & 1u << kUnits) return kUnits;
  return kNoKind;
}

// Null when m has no such member; positiveInt64 and anyString take that null as "no value", so
// callers pass it on unchecked.
const json::Value* member(const json::Object& m, std::string_view name) {
  return m.if_contains(boost::json::string_view(name.data(), name.size()));
}

// `v` must hold a string; the view points into it and is valid only as long as that string is
// unchanged.
std::string_view textOf(const json::Value& v) {
  const boost::json::string& s = v.get_string();
  return {s.data(), s.size()};
}

// Numbers beyond int64 take the nearest limit, as out-of-range texts do.
AcceptedInt truncated(double number) {
  const double t = std::trunc(number);
  if (std::isnan(t)) return {};
  // Both limits are tested before the cast, since casting a double outside the int64 range is
  // undefined. -2^63 itself still fits, 2^63 does not. Within the range only positive results are
  // accepted: 3.9 gives 3, while 0.9 gives 0 and is refused.
  if (t >= 0x1p63) return {std::numeric_limits<int64_t>::max(), false};
  if (t < -0x1p63) return {std::numeric_limits<int64_t>::min(), false};
  const auto value = static_cast<int64_t>(t);
  return {value, value > 0};
}

// The decimal text of the number truncated toward zero, in full digits even
// beyond the int64 range.
std::string truncatedText(double number) {
  const double t = std::trunc(number);
  if (t > -0x1p63 && t < 0x1p63) return std::to_string(static_cast<int64_t>(t));
  char buffer[400];  // the largest double has 309 digits
  // Fixed notation keeps an exponent out of the text: 1e20 becomes "100000000000000000000".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, t, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// The id of m as an item, `persons` selecting that kind's members first;
// `collectionKey`, when given, stands in for m's own "__collection_key_id".
std::optional<int64_t> idOf(const json::Object& m, bool persons, const json::Value* collectionKey) {
  const auto idIn = [&](std::initializer_list<std::string_view> names) -> std::optional<int64_t> {
    for (const std::string_view name : names) {
      const json::Value* v = collectionKey && name == kCollectionKey ? collectionKey : member(m, name);
      // A missing, zero, negative or unreadable member does not end the search; the next name gets
      // its turn.
      if (const AcceptedInt id = positiveInt64(v); id.accepted) return id.value;
    }
    return std::nullopt;
  };
  // For persons the id of the relation goes before a plain "id": {"id": 7, "ucr_id": 42} gives 42
  // here and 7 for other kinds. The collection key also goes before "id" for persons, but comes
  // last for the others.
  if (persons) {
    if (auto id =
            idIn({"user_cluster_relation_id", "userClusterRelationId", "ucr_id", "ucr", kCollectionKey})) {
      return id;
    }
  }
  return idIn({"id", "cluster_id", "group_id", "vehicle_id", kCollectionKey});
}

// First and last name of m joined by a blank, without surrounding white space.
std::string fullName(const json::Object& m) {
  // When one name is missing, the joining blank is left at an edge and trimmed away; when both
  // are, the result is empty, which objectLabel takes as no name.
  const std::string joined = anyString(member(m, "firstname")) + ' ' + anyString(member(m, "lastname"));
  return std::string(base::trimSpace(joined));
}

std::string joinParts(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += kPartSeparator;
    joined += parts[i];
  }
  return joined;
}

// Recognises the labels that objectLabel ("ID 5") and v3Person ("UCR 5") make up when they find
// nothing better. The prefixes here and there must stay the same, or mergeCatalogItems would treat
// a made-up label as a real name.
bool isPlaceholderLabel(std::string_view label) {
  return label.starts_with("ID ") || label.starts_with("UCR ");
}

void sortItems(std::vector<CatalogItem>& list) {
  // Each label is lower-cased once, not in every comparison.
  struct Keyed {
    std::string key;
    CatalogItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  // Braced initialisers are evaluated from left to right, so the key is made from the label before
  // the item is moved away.
  for (CatalogItem& item : list) keyed.push_back({base::toLowerUnicode(item.Label), std::move(item)});
  // The id breaks ties between equal labels, as this sort does not keep the order of equal
  // elements.
  std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) {
    return std::tie(a.key, a.item.ID) < std::tie(b.key, b.item.ID);
  });
  for (size_t i = 0; i < keyed.size(); ++i) list[i] = std::move(keyed[i].item);
}

// The records of a "/api/v3/user-cluster-relations" reply, as far as we read them.
struct V3User {
  int64_t ID = 0;
  std::string Firstname;
  std::string Lastname;
  std::string Email;
};

struct V3Relation {
  int64_t ID = 0;
  int64_t ClusterID = 0;
  std::string ForeignID;
  V3User User;
};

json::Fields<V3User> recordFields(std::type_identity<V3User>) {
  static constexpr json::Field<V3User> fields[] = {
      json::field<&V3User::ID>("id"),
      json::field<&V3User::Firstname>("firstname"),
      json::field<&V3User::Lastname>("lastname"),
      json::field<&V3User::Email>("email"),
  };
  return fields;
}

json::Fields<V3Relation> recordFields(std::type_identity<V3Relation>) {
  static constexpr json::Field<V3Relation> fields[] = {
      json::field<&V3Relation::ID>("id"),
      json::field<&V3Relation::ClusterID>("cluster_id"),
      json::field<&V3Relation::ForeignID>("foreign_id"),
      json::field<&V3Relation::User>("user"),
  };
  return fields;
}

// The item's id is the relation's, not the user's, in line with what idOf prefers for persons, so
// that both sources can meet under one id when merged. The label falls back from the name to the
// e-mail and then to "UCR " with that id.
CatalogItem v3Person(const V3Relation& relation) {
  const V3User& user = relation.User;
  std::string label(base::trimSpace(user.Firstname + ' ' + user.Lastname));
  if (label.empty()) label = base::trimSpace(user.Email);
  if (label.empty()) label = "UCR " + std::to_string(relation.ID);

  std::vector<std::string> parts;
  if (!user.Email.empty()) parts.push_back(user.Email);
  if (relation.ClusterID > 0) parts.push_back("Einheit " + std::to_string(relation.ClusterID));
  if (!relation.ForeignID.empty()) parts.push_back(relation.ForeignID);
  return {relation.ID, std::move(label), joinParts(parts)};
}

class Extractor {
 public:
  // Depth-first with an explicit stack, so that the depth of a document costs
  // memory in proportion to it and never native stack.
  DiveraCatalog run(const json::Value& raw) {
    visit(raw, PathFacts{}, std::nullopt);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.array != nullptr) {
        if (top.next == top.array->size()) {
          stack_.pop_back();
          continue;
        }
        // A copy, so that the reference given to visit does not point into stack_, which visit may
        // reallocate. For the same reason `top` is not used again after the call.
        const PathFacts path = top.path;
        // An element has the path of its array, so the objects in a "groups" array are each
        // classified as a group.
        visit((*top.array)[top.next++], path, std::nullopt);
        continue;
      }
      if (top.next == top.object->size()) {
        stack_.pop_back();
        continue;
      }
      const boost::json::key_value_pair& entry = top.object->begin()[top.next++];
      const std::string_view name(entry.key().data(), entry.key().size());
      const json::Value& value = entry.value();
      // Under a numeric name the object stands for a copy whose
      // "__collection_key_id" is that number, so its own member of that name is not there.
      if ((!value.is_object() && !value.is_array()) || (top.keyed && name == kCollectionKey)) continue;
      const PathFacts path = childPath(top.path, name);
      std::optional<int64_t> key;
      // In {"17": {"name": "Nord"}} the inner object gets 17 as its collection key, which idOf
      // falls back on because the object has no id of its own. Only objects get one, not arrays.
      if (const base::ParsedInt n = base::parseInt64(name); value.is_object() && n.ok && n.value > 0) {
        key = n.value;
      }
      visit(value, path, key);
    }
    sortCatalog(out_);
    // out_ is a member and would be copied without the move. Together with the ids left in seen_
    // this makes an Extractor good for one run.
    return std::move(out_);
  }

 private:
  // One container still being walked, with `next` as the position of its next entry. The pointers
  // lead into the document given to run, which must stay unchanged until the walk ends.
  struct Frame {
    const json::Object* object = nullptr;  // exactly one of object and array is set
    const json::Array* array = nullptr;
    size_t next = 0;
    PathFacts path;
    bool keyed = false;
  };

  // An object is collected before its members are walked, so of two nested objects with the same
  // kind and id the outer one is kept. Scalars are ignored here; collect reads them from the
  // object that holds them.
  void visit(const json::Value& v, const PathFacts& path, std::optional<int64_t> collectionKey) {
    if (v.is_array()) {
      stack_.push_back({nullptr, &v.get_array(), 0, path, false});
    } else if (v.is_object()) {
      const json::Object& m = v.get_object();
      collect(m, path, collectionKey);
      stack_.push_back({&m, nullptr, 0, path, collectionKey.has_value()});
    }
  }

  void collect(const json::Object& m, const PathFacts& path, std::optional<int64_t> collectionKey) {
    const KindIndex kind = kindOf(path);
    if (kind == kNoKind) return;
    const json::Value key = collectionKey ? json::Value(*collectionKey) : json::Value();
    const std::optional<int64_t> id = idOf(m, kind == kPersons, collectionKey ? &key : nullptr);
    // Each kind has its own set of ids, so a unit 5 and a group 5 can both be listed, while a
    // second group 5 is dropped.
    if (!id || !seen_[kind].insert(*id).second) return;
    CatalogList& list = out_.*kKinds[kind].list;
    // Created with the first item only, so a kind that was not found stays unset instead of
    // becoming an empty list.
    if (!list) list.emplace();
    list->push_back({*id, objectLabel(m, *id), objectSubtitle(m)});
  }

  std::vector<Frame> stack_;
  std::unordered_set<int64_t> seen_[kNoKind];
  DiveraCatalog out_;
};

}  // namespace

json::Fields<CatalogItem> recordFields(std::type_identity<CatalogItem>) {
  static constexpr json::Field<CatalogItem> fields[] = {
      json::field<&CatalogItem::ID>("id"),
      json::field<&CatalogItem::Label>("label"),
      json::field<&CatalogItem::Subtitle>("subtitle", json::Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<DiveraCatalog> recordFields(std::type_identity<DiveraCatalog>) {
  static constexpr json::Field<DiveraCatalog> fields[] = {
      json::field<&DiveraCatalog::Units>("units"),
      json::field<&DiveraCatalog::Groups>("groups"),
      json::field<&DiveraCatalog::Persons>("persons"),
      json::field<&DiveraCatalog::Vehicles>("vehicles"),
  };
  return fields;
}

DiveraCatalog extractCatalog(const json::Value& raw) {
  return Extractor().run(raw);
}

// Applies the walk's rules to a complete path in one go: "data/cluster/vehicle" gives "vehicles".
// The result is empty when no family matches.
std::string_view classifyCatalogPath(std::string_view path) {
  const std::string lowered = base::toLowerUnicode(path);
  const KindIndex kind = kindOf({keywordsIn(lowered), lowered.ends_with("users"), lowered.empty()});
  return kind == kNoKind ? std::string_view() : kKinds[kind].word;
}

// No collection key stands in here, so m's own "__collection_key_id" is read if it comes to that.
std::optional<int64_t> objectIDForKind(const json::Object& m, std::string_view kind) {
  return idOf(m, kind == kKinds[kPersons].word, nullptr);
}

AcceptedInt positiveInt64(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) {
    const base::ParsedInt n = base::parseInt64(base::trimSpace(textOf(*v)));
    return {n.value, n.ok && n.value > 0};
  }
  if (v->is_double()) return truncated(v->get_double());
  if (v->is_int64()) return {v->get_int64(), v->get_int64() > 0};
  if (v->is_uint64()) {
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // Checked before the cast, which would turn a larger number negative; the value is held at the
    // limit and refused.
    if (v->get_uint64() > kMax) return {static_cast<int64_t>(kMax), false};
    return {static_cast<int64_t>(v->get_uint64()), v->get_uint64() > 0};
  }
  return {};
}

// Blank strings, null, booleans, objects and arrays all give an empty text, which callers treat
// like a missing member. Numbers lose their fraction: 3.7 gives "3".
std::string anyString(const json::Value* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(base::trimSpace(textOf(*v)));
  if (v->is_double()) return truncatedText(v->get_double());
  if (v->is_int64()) return std::to_string(v->get_int64());
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  return {};
}

// Never empty: the first source that yields text wins, and the id is the last resort. A blank
// "title" passes the turn to "name", and a numeric "number" of 12 gives "12".
std::string objectLabel(const json::Object& m, int64_t id) {
  for (const std::string_view name : {"title", "name", "display_name", "fullname", "full_name", "label",
                                      "shortname", "callname", "number"}) {
    if (std::string label = anyString(member(m, name)); !label.empty()) return label;
  }
  if (std::string name = fullName(m); !name.empty()) return name;
  if (const json::Value* user = member(m, "user"); user != nullptr && user->is_object()) {
    if (std::string name = fullName(user->get_object()); !name.empty()) return name;
    if (std::string email = anyString(member(user->get_object(), "email")); !email.empty()) return email;
  }
  if (std::string email = anyString(member(m, "email")); !email.empty()) return email;
  return "ID " + std::to_string(id);
}

std::string objectSubtitle(const json::Object& m) {
  std::vector<std::string> parts;
  const auto add = [&parts](std::string part) {
    // Keeps the first of equal parts, so an e-mail found both in m and in its "user" is shown
    // once. {"foreign_id": "A1", "ric": "A1", "cluster_id": 3} gives "A1 · Einheit 3".
    if (!part.empty() && std::ranges::find(parts, part) == parts.end()) parts.push_back(std::move(part));
  };
  for (const std::string_view name : {"foreign_id", "ric", "issi", "opta", "number", "email"}) {
    add(anyString(member(m, name)));
  }
  if (const json::Value* user = member(m, "user"); user != nullptr && user->is_object()) {
    add(anyString(member(user->get_object(), "email")));
  }
  if (const AcceptedInt cluster = positiveInt64(member(m, "cluster_id")); cluster.accepted) {
    add("Einheit " + std::to_string(cluster.value));
  }
  return joinParts(parts);
}

base::Result<std::vector<CatalogItem>> parseV3Persons(std::string_view body) {
  auto relations = json::readRecord<std::vector<V3Relation>>(body);
  if (!relations) return base::fail(std::move(relations.error()));
  std::vector<CatalogItem> persons;
  persons.reserve(relations->size());
  for (const V3Relation& relation : *relations) {
    if (relation.ID > 0) persons.push_back(v3Person(relation));
  }
  // Merging with an empty base sorts the persons and joins relations that repeat an id.
  return mergeCatalogItems({}, persons);
}

std::vector<CatalogItem> mergeCatalogItems(std::span<const CatalogItem> base,
                                           std::span<const CatalogItem> add) {
  std::vector<CatalogItem> merged;
  merged.reserve(base.size() + add.size());
  std::unordered_map<int64_t, size_t> byID;
  for (const CatalogItem& item : base) {
    if (item.ID <= 0) continue;
    // merged.size() is the position the item is about to get. If the id is already known,
    // try_emplace leaves its entry alone and `at` leads to the earlier position.
    const auto [at, fresh] = byID.try_emplace(item.ID, merged.size());
    if (fresh) {
      merged.push_back(item);
    } else {
      // Within `base` a later item replaces an earlier one as a whole; only items from `add` are
      // joined member by member.
      merged[at->second] = item;
    }
  }
  for (const CatalogItem& item : add) {
    if (item.ID <= 0) continue;
    const auto [at, fresh] = byID.try_emplace(item.ID, merged.size());
    if (fresh) {
      merged.push_back(item);
      continue;
    }
    CatalogItem& held = merged[at->second];
    // Placeholders stand in only until a real name turns up; of two real
    // names the longer one is taken to carry more detail.
    if (isPlaceholderLabel(held.Label) || item.Label.size() > held.Label.size()) held.Label = item.Label;
    // An empty subtitle does not erase the one already held.
    if (!item.Subtitle.empty()) held.Subtitle = item.Subtitle;
  }
  // Sorted last, because byID holds positions in `merged` that sorting makes invalid.
  sortItems(merged);
  return merged;
}

// Each merged list is a new vector, complete before it is assigned, so the old list of `dst` can
// be read as input until then.
void mergeDiveraCatalog(DiveraCatalog& dst, const DiveraCatalog& src) {
  for (const Kind& kind : kKinds)
    dst.*kind.list = mergeCatalogItems(items(dst.*kind.list), items(src.*kind.list));
}

void sortCatalog(DiveraCatalog& c) {
  for (const Kind& kind : kKinds) {
    if (CatalogList& list = c.*kind.list) sortItems(*list);
  }
}

}  // namespace kestrune::divera
