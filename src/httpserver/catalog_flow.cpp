#include "httpserver/catalog_flow.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "divera/client.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "httpserver/stoppable_semaphore.h"
#include "json/parse.h"
#include "json/record.h"

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kPersonsFromPulls = "v2 pull/all · cluster.consumer";
constexpr std::string_view kPersonsFromV3 = "v3 user-cluster-relations";
constexpr std::string_view kNoPersons = "keine Personen verfügbar";
constexpr std::string_view kV3Forbidden =
    "Divera247 v3 Benutzer-Synchronisation ist für diesen Accesskey nicht freigeschaltet (HTTP 403). "
    "Personen werden ausschließlich aus v2 pull/all gelesen.";

// ---- Replies ---------------------------------------------------------------

struct catalogDiagnostics {
  int64_t AvailableUCRCount = 0;
  int64_t PersonCount = 0;
  std::string PersonSource;
  int64_t V2UCRCalls = 1;  // the first pull counts
  int64_t V2UCRSuccesses = 1;
  int64_t V3UserCalls = 0;
  int64_t V3UserSuccesses = 0;
};

struct catalogReply {
  diveraCatalog Catalog;
  catalogDiagnostics Diagnostics;
  bool OK = true;
  std::vector<std::string> Warnings;
};

struct pullFailureReply {
  std::string Error;
  std::string Response;
  int64_t StatusCode = 0;
};

// Declared in byte order of the JSON names, which is how these objects are written.
json::Fields<catalogDiagnostics> recordFields(std::type_identity<catalogDiagnostics>) {
  static constexpr json::Field<catalogDiagnostics> fields[] = {
      json::field<&catalogDiagnostics::AvailableUCRCount>("available_ucr_count"),
      json::field<&catalogDiagnostics::PersonCount>("person_count"),
      json::field<&catalogDiagnostics::PersonSource>("person_source"),
      json::field<&catalogDiagnostics::V2UCRCalls>("v2_ucr_calls"),
      json::field<&catalogDiagnostics::V2UCRSuccesses>("v2_ucr_successes"),
      json::field<&catalogDiagnostics::V3UserCalls>("v3_user_calls"),
      json::field<&catalogDiagnostics::V3UserSuccesses>("v3_user_successes"),
  };
  return fields;
}

json::Fields<catalogReply> recordFields(std::type_identity<catalogReply>) {
  static constexpr json::Field<catalogReply> fields[] = {
      json::field<&catalogReply::Catalog>("catalog"),
      json::field<&catalogReply::Diagnostics>("diagnostics"),
      json::field<&catalogReply::OK>("ok"),
      json::field<&catalogReply::Warnings>("warnings"),
  };
  return fields;
}

json::Fields<pullFailureReply> recordFields(std::type_identity<pullFailureReply>) {
  static constexpr json::Field<pullFailureReply> fields[] = {
      json::field<&pullFailureReply::Error>("error"),
      json::field<&pullFailureReply::Response>("response"),
      json::field<&pullFailureReply::StatusCode>("status_code"),
  };
  return fields;
}

// ---- Unit references -------------------------------------------------------

const json::Object* dataObject(const json::Value& raw) {
  if (!raw.is_object()) return nullptr;
  const json::Value* data = raw.get_object().if_contains("data");
  return data != nullptr && data->is_object() ? &data->get_object() : nullptr;
}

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
    const int64_t id = own.accepted ? own.value : implicitID;
    const AcceptedInt cluster = positiveInt64(m.if_contains("cluster_id"));
    if (id <= 0 || !cluster.accepted) return;
    ucrRef ref{id, cluster.value, unitLabel(m, cluster.value)};
    const auto [at, fresh] = byID_.try_emplace(id, refs_.size());
    if (fresh) {
      refs_.push_back(std::move(ref));
    } else {
      refs_[at->second] = std::move(ref);
    }
  }

  std::vector<ucrRef> sorted() && {
    // Each label is lower-cased once, not in every comparison.
    std::vector<std::pair<std::string, ucrRef>> keyed;
    keyed.reserve(refs_.size());
    for (ucrRef& ref : refs_) keyed.emplace_back(base::toLowerUnicode(ref.Label), std::move(ref));
    std::ranges::sort(keyed, [](const auto& a, const auto& b) {
      return std::tie(a.first, a.second.UCRID) < std::tie(b.first, b.second.UCRID);
    });
    std::vector<ucrRef> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
  }

 private:
  std::vector<ucrRef> refs_;
  std::unordered_map<int64_t, size_t> byID_;
};

// ---- Parallel unit pulls ---------------------------------------------------

base::Error canceledError() {
  return base::Error("context canceled", std::make_error_code(std::errc::operation_canceled));
}

struct pullResult {
  const ucrRef* ref;
  base::Result<diveraCatalog> catalog;
};

// The results in the order the pulls finish. It has room for every one of
// them from the start, so a finished pull never waits for the reader.
class PullResults {
 public:
  explicit PullResults(size_t capacity) { results_.reserve(capacity); }

  // At most `capacity` times in all.
  void push(pullResult result) {
    {
      const std::lock_guard lock(mu_);
      results_.push_back(std::move(result));
    }
    arrived_.notify_one();
  }

  // Waits for the next result not yet taken.
  pullResult pop() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [this] { return next_ < results_.size(); });
    return std::move(results_[next_++]);
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<pullResult> results_;
  size_t next_ = 0;
};

// One unit's own catalog, its items marked with the unit.
base::Result<diveraCatalog> pullUnit(const divera::Client& divera, std::stop_token stop,
                                     const ucrRef& ref) try {
  const divera::Result pulled = divera.PullAll(std::move(stop), {{"ucr", {std::to_string(ref.UCRID)}}});
  if (!pulled.ok()) return base::fail(*pulled.error);
  auto document = json::parse(pulled.response.Body);
  if (!document) return base::fail(base::wrap("ungültiges JSON: ", std::move(document.error())));
  diveraCatalog catalog = extractCatalog(*document);
  annotateCatalogWithUnit(catalog, ref);
  return catalog;
} catch (const std::exception& e) {
  // Memory running out on one unit's document must not take the others down.
  return base::fail(std::string("pull unit: ") + e.what());
}

// Pulls every reference but the active one, at most kMaxParallelUnitPulls at a
// time, and hands each result to `receive` on the calling thread in the order
// the pulls finish. Returns how many pulls were started.
template <class Receive>
size_t pullOtherUnits(const divera::Client& divera, const std::stop_token& stop, std::span<const ucrRef> refs,
                      int64_t active, Receive&& receive) {
  std::vector<const ucrRef*> pending;
  for (const ucrRef& ref : refs) {
    if (ref.UCRID > 0 && ref.UCRID != active) pending.push_back(&ref);
  }
  // Slots and results outlive the tasks, which are joined first.
  StoppableSemaphore slots(kMaxParallelUnitPulls);
  PullResults results(pending.size());
  std::vector<std::jthread> tasks;
  tasks.reserve(pending.size());
  for (const ucrRef* ref : pending) {
    try {
      tasks.emplace_back([&divera, &slots, &results, stop, ref] {
        if (!slots.acquire(stop)) return results.push({ref, base::fail(canceledError())});
        base::Result<diveraCatalog> catalog = pullUnit(divera, stop, *ref);
        slots.release();
        results.push({ref, std::move(catalog)});
      });
    } catch (const std::system_error& e) {
      results.push({ref, base::fail(std::string("start pull: ") + e.what())});
    }
  }
  for (size_t i = 0; i < pending.size(); ++i) receive(results.pop());
  return pending.size();
}

// ---- The request -----------------------------------------------------------

// What the first pull contributes; its document is dropped before the unit pulls.
struct firstPull {
  diveraCatalog catalog;
  std::vector<ucrRef> refs;
  int64_t active = 0;
};

std::expected<firstPull, http::Response> pullFirst(const divera::Client& divera, std::stop_token stop) {
  const divera::Result pulled = divera.PullAll(std::move(stop));
  if (!pulled.ok()) {
    const std::string& text = pulled.error->text();
    // A missing or refused key is the administrator's to fix, everything else is Divera's.
    const int status = base::toLowerUnicode(text).contains("access_key") ? 400 : 502;
    return std::unexpected(
        writeJSON(status, pullFailureReply{text, pulled.response.Body, pulled.response.StatusCode}));
  }
  const auto document = json::parse(pulled.response.Body);
  if (!document) {
    return std::unexpected(errorJSON(502, "Divera247-Antwort ist kein JSON: " + document.error().text()));
  }
  return firstPull{extractCatalog(*document), extractUCRRefs(*document), extractActiveUCR(*document)};
}

std::string failureWarning(const std::vector<std::string>& failures, size_t refCount) {
  std::string examples;
  for (size_t i = 0; i < std::min(failures.size(), kMaxFailureExamples); ++i) {
    if (i > 0) examples += " | ";
    examples += failures[i];
  }
  return "Stammdaten für " + std::to_string(failures.size()) + " von " + std::to_string(refCount) +
         " Divera247-Einheiten konnten über v2 pull/all nicht geladen werden. Beispiele: " + examples;
}

// Looks for persons in the version-3 user list, unit by unit, stopping at the
// first failure; fills the v3 counters and returns the person source.
std::string_view fallbackPersons(const divera::Client& divera, const std::stop_token& stop,
                                 std::span<const ucrRef> refs, catalogReply& reply) {
  const ucrRef anyUnit{};
  const std::span<const ucrRef> probes = refs.empty() ? std::span(&anyUnit, 1) : refs;
  std::vector<catalogItem> found;
  for (size_t i = 0; i < probes.size(); ++i) {
    const int64_t cluster = probes[i].ClusterID;
    reply.Diagnostics.V3UserCalls = static_cast<int64_t>(i + 1);
    const divera::Result listed =
        divera.ListUserClusterRelations(stop, cluster > 0 ? std::optional(cluster) : std::nullopt);
    if (!listed.ok()) {
      reply.Warnings.push_back(listed.response.StatusCode == 403
                                   ? std::string(kV3Forbidden)
                                   : "Divera247-v3-Fallback für Personen fehlgeschlagen: " +
                                         listed.error->text());
      break;
    }
    auto persons = parseV3Persons(listed.response.Body);
    if (!persons) {
      reply.Warnings.push_back("Divera247-v3-Benutzerantwort konnte nicht gelesen werden: " +
                               persons.error().text());
      break;
    }
    found = mergeCatalogItems(found, *persons);
    reply.Diagnostics.V3UserSuccesses = static_cast<int64_t>(i + 1);
  }
  if (found.empty()) return kNoPersons;
  reply.Catalog.Persons = std::move(found);
  return kPersonsFromV3;
}

http::Response catalogRequest(const divera::Client& divera, const std::stop_token& stop) {
  auto first = pullFirst(divera, stop);
  if (!first) return std::move(first.error());
  const std::vector<ucrRef>& refs = first->refs;

  catalogReply reply;
  reply.Catalog = std::move(first->catalog);
  reply.Diagnostics.AvailableUCRCount = static_cast<int64_t>(refs.size());
  diveraCatalog& catalog = reply.Catalog;

  // Without references the units stay as the first pull left them, absent included.
  if (!refs.empty()) {
    std::vector<catalogItem> units;
    units.reserve(refs.size());
    for (const ucrRef& ref : refs) units.push_back({ref.ClusterID, ref.Label, ""});
    catalog.Units = mergeCatalogItems(items(catalog.Units), units);
  }
  // The first pull already holds the active unit's data, so it is marked here and not pulled again.
  if (const ucrRef* active = findUCRRef(refs, first->active)) annotateCatalogWithUnit(catalog, *active);

  std::vector<std::string> failures;
  const size_t started = pullOtherUnits(divera, stop, refs, first->active, [&](pullResult result) {
    if (!result.catalog) {
      failures.push_back(result.ref->Label + ": " + result.catalog.error().text());
      return;
    }
    mergeDiveraCatalog(catalog, *result.catalog);
    ++reply.Diagnostics.V2UCRSuccesses;
  });
  reply.Diagnostics.V2UCRCalls += static_cast<int64_t>(started);
  if (!failures.empty()) reply.Warnings.push_back(failureWarning(failures, refs.size()));

  reply.Diagnostics.PersonSource =
      items(catalog.Persons).empty() ? fallbackPersons(divera, stop, refs, reply) : kPersonsFromPulls;
  sortCatalog(catalog);
  reply.Diagnostics.PersonCount = static_cast<int64_t>(items(catalog.Persons).size());
  return writeJSON(200, reply);
}

}  // namespace

std::vector<ucrRef> extractUCRRefs(const json::Value& raw) {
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

const ucrRef* findUCRRef(std::span<const ucrRef> refs, int64_t id) {
  const auto found = std::ranges::find(refs, id, &ucrRef::UCRID);
  return found != refs.end() ? &*found : nullptr;
}

void annotateCatalogWithUnit(diveraCatalog& c, const ucrRef& ref) {
  if (ref.ClusterID <= 0) return;
  const std::string cluster = std::to_string(ref.ClusterID);
  const std::string unit = ref.Label.empty() ? "Einheit " + cluster : ref.Label;
  const std::string suffix = "Einheit: " + unit + " · Cluster-ID " + cluster;
  // Units are the clusters themselves and need no such note.
  for (catalogList* list : {&c.Groups, &c.Persons, &c.Vehicles}) {
    if (!*list) continue;
    for (catalogItem& item : **list) {
      if (item.Subtitle.contains("Cluster-ID ")) continue;
      item.Subtitle = item.Subtitle.empty() ? suffix : item.Subtitle + " · " + suffix;
    }
  }
}

http::Response diveraCatalogReply(const divera::Client& divera, std::stop_token stop) {
  try {
    return catalogRequest(divera, stop);
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the request fails, the service goes on.
    return errorJSON(500, e.what());
  }
}

http::Response Server::apiDiveraCatalog(const http::Request& request) const {
  return diveraCatalogReply(divera, request.stop);
}

}  // namespace kestrune::httpserver
