#include "divera/catalog_pull.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/parallel.h"
#include "divera/catalog_units.h"
#include "json/parse.h"

namespace kestrune::divera {
namespace {

constexpr std::string_view kPersonsFromPulls = "v2 pull/all · cluster.consumer";
constexpr std::string_view kPersonsFromV3 = "v3 user-cluster-relations";
constexpr std::string_view kNoPersons = "keine Personen verfügbar";
constexpr std::string_view kV3Forbidden =
    "Divera247 v3 Benutzer-Synchronisation ist für diesen Accesskey nicht freigeschaltet (HTTP 403). "
    "Personen werden ausschließlich aus v2 pull/all gelesen.";

// A reply that is no JSON is Divera's failure, however the reader classes it.
base::Result<json::Value> readReply(const Response& response, std::string_view prefix) {
  auto document = json::parse(response.Body);
  if (!document) {
    return base::fail(base::wrap(prefix, std::move(document.error()), base::ErrorKind::Unavailable));
  }
  return document;
}

// One unit's own catalog, its items marked with the unit.
base::Result<DiveraCatalog> pullUnit(const Client& divera, const std::stop_token& stop,
                                     const UCRRef& ref) try {
  // A stop that has already come wins, so that nothing is sent after it.
  if (stop.stop_requested()) return base::fail("context canceled", base::ErrorKind::Cancelled);
  const Result pulled = divera.PullAll(stop, {{"ucr", {std::to_string(ref.UCRID)}}});
  if (!pulled.ok()) return base::fail(*pulled.error);
  auto document = readReply(pulled.response, "ungültiges JSON: ");
  if (!document) return base::fail(std::move(document.error()));
  DiveraCatalog catalog = extractCatalog(*document);
  annotateCatalogWithUnit(catalog, ref);
  return catalog;
} catch (const std::exception& e) {
  // Memory running out on one unit's document must not take the others down.
  return base::fail(std::string("pull unit: ") + e.what(), base::ErrorKind::ResourceExhausted);
}

// Pulls every reference but the active one, at most kMaxParallelUnitPulls at a
// time, and hands each result to `receive`, one at a time, in the order the
// pulls finish. Returns how many pulls there were.
size_t pullOtherUnits(const Client& divera, const std::stop_token& stop, std::span<const UCRRef> refs,
                      int64_t active,
                      const std::function<void(const UCRRef&, base::Result<DiveraCatalog>)>& receive) {
  std::vector<const UCRRef*> pending;
  for (const UCRRef& ref : refs) {
    if (ref.UCRID > 0 && ref.UCRID != active) pending.push_back(&ref);
  }
  std::mutex receiving;
  base::parallelFor(pending.size(), kMaxParallelUnitPulls, [&](size_t i) {
    base::Result<DiveraCatalog> catalog = pullUnit(divera, stop, *pending[i]);
    const std::lock_guard lock(receiving);
    receive(*pending[i], std::move(catalog));
  });
  return pending.size();
}

// What the first pull contributes; its document is dropped before the unit pulls.
struct FirstPull {
  DiveraCatalog catalog;
  std::vector<UCRRef> refs;
  int64_t active = 0;
};

std::expected<FirstPull, CatalogFailure> pullFirst(const Client& divera, const std::stop_token& stop) {
  Result pulled = divera.PullAll(stop);
  if (!pulled.ok()) {
    return std::unexpected(CatalogFailure{std::move(*pulled.error), true, std::move(pulled.response)});
  }
  const auto document = readReply(pulled.response, "Divera247-Antwort ist kein JSON: ");
  if (!document) return std::unexpected(CatalogFailure{document.error(), false, {}});
  return FirstPull{extractCatalog(*document), extractUCRRefs(*document), extractActiveUCR(*document)};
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
std::string_view fallbackPersons(const Client& divera, const std::stop_token& stop,
                                 std::span<const UCRRef> refs, CatalogReport& report) {
  const UCRRef anyUnit{};
  const std::span<const UCRRef> probes = refs.empty() ? std::span(&anyUnit, 1) : refs;
  std::vector<CatalogItem> found;
  for (size_t i = 0; i < probes.size(); ++i) {
    const int64_t cluster = probes[i].ClusterID;
    report.Diagnostics.V3UserCalls = static_cast<int64_t>(i + 1);
    const Result listed =
        divera.ListUserClusterRelations(stop, cluster > 0 ? std::optional(cluster) : std::nullopt);
    if (!listed.ok()) {
      report.Warnings.push_back(listed.error->kind() == base::ErrorKind::PermissionDenied
                                    ? std::string(kV3Forbidden)
                                    : "Divera247-v3-Fallback für Personen fehlgeschlagen: " +
                                          listed.error->text());
      break;
    }
    auto persons = parseV3Persons(listed.response.Body);
    if (!persons) {
      report.Warnings.push_back("Divera247-v3-Benutzerantwort konnte nicht gelesen werden: " +
                                persons.error().text());
      break;
    }
    found = mergeCatalogItems(found, *persons);
    report.Diagnostics.V3UserSuccesses = static_cast<int64_t>(i + 1);
  }
  if (found.empty()) return kNoPersons;
  report.Catalog.Persons = std::move(found);
  return kPersonsFromV3;
}

std::expected<CatalogReport, CatalogFailure> pullAll(const Client& divera, const std::stop_token& stop) {
  auto first = pullFirst(divera, stop);
  if (!first) return std::unexpected(std::move(first.error()));
  const std::vector<UCRRef>& refs = first->refs;

  CatalogReport report;
  report.Catalog = std::move(first->catalog);
  report.Diagnostics.AvailableUCRCount = static_cast<int64_t>(refs.size());
  DiveraCatalog& catalog = report.Catalog;

  // Without references the units stay as the first pull left them, absent included.
  if (!refs.empty()) {
    std::vector<CatalogItem> units;
    units.reserve(refs.size());
    for (const UCRRef& ref : refs) units.push_back({ref.ClusterID, ref.Label, ""});
    catalog.Units = mergeCatalogItems(items(catalog.Units), units);
  }
  // The first pull already holds the active unit's data, so it is marked here and not pulled again.
  if (const UCRRef* active = findUCRRef(refs, first->active)) annotateCatalogWithUnit(catalog, *active);

  std::vector<std::string> failures;
  const auto receive = [&](const UCRRef& ref, base::Result<DiveraCatalog> unit) {
    if (!unit) {
      failures.push_back(ref.Label + ": " + unit.error().text());
      return;
    }
    mergeDiveraCatalog(catalog, *unit);
    ++report.Diagnostics.V2UCRSuccesses;
  };
  const size_t pulled = pullOtherUnits(divera, stop, refs, first->active, receive);
  report.Diagnostics.V2UCRCalls += static_cast<int64_t>(pulled);
  if (!failures.empty()) report.Warnings.push_back(failureWarning(failures, refs.size()));

  report.Diagnostics.PersonSource =
      items(catalog.Persons).empty() ? fallbackPersons(divera, stop, refs, report) : kPersonsFromPulls;
  sortCatalog(catalog);
  report.Diagnostics.PersonCount = static_cast<int64_t>(items(catalog.Persons).size());
  return report;
}

}  // namespace

json::Fields<CatalogDiagnostics> recordFields(std::type_identity<CatalogDiagnostics>) {
  static constexpr json::Field<CatalogDiagnostics> fields[] = {
      json::field<&CatalogDiagnostics::AvailableUCRCount>("available_ucr_count"),
      json::field<&CatalogDiagnostics::PersonCount>("person_count"),
      json::field<&CatalogDiagnostics::PersonSource>("person_source"),
      json::field<&CatalogDiagnostics::V2UCRCalls>("v2_ucr_calls"),
      json::field<&CatalogDiagnostics::V2UCRSuccesses>("v2_ucr_successes"),
      json::field<&CatalogDiagnostics::V3UserCalls>("v3_user_calls"),
      json::field<&CatalogDiagnostics::V3UserSuccesses>("v3_user_successes"),
  };
  return fields;
}

std::expected<CatalogReport, CatalogFailure> pullCatalog(const Client& divera, const std::stop_token& stop) {
  try {
    return pullAll(divera, stop);
  } catch (const std::exception& e) {
    // Only running out of memory gets here; the pull fails, the service goes on.
    return std::unexpected(
        CatalogFailure{base::Error(e.what(), base::ErrorKind::ResourceExhausted), false, {}});
  }
}

}  // namespace kestrune::divera
