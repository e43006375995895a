/*
 * Serves the journal to the web interface as JSON: a filtered page, one entry, and statistics.
 * Each handler first checks that the journal is enabled, then validates its input if it takes any,
 * and only then queries. A disabled journal or a failed query gives 503, bad input 400, and an
 * unknown entry 404.
 */
#include <optional>
#include <string>
#include <string_view>

#include "base/numbers.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/values.h"
#include "httpserver/journal_views.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "journal/journal.h"
#include "journal/limits.h"

namespace kestrune::httpserver {
namespace {

// A filter the query asks for, or the German message of the first parameter out of its range.
struct ParsedFilter {
  journal::Filter filter;
  // Empty means the filter is usable; callers must check it before using the filter.
  std::string error;
};

// Nothing for text that does not parse, for 0 and for negative numbers, so callers can treat all
// of these as one error.
std::optional<int64_t> positiveInt(std::string_view text) {
  const base::ParsedInt n = base::parseInt64(text);
  if (!n.ok || n.value < 1) return std::nullopt;
  return n.value;
}

// Parameters are checked in a fixed order and the first bad one ends the parse, so a reply names a
// single problem. Missing and empty parameters are treated alike and leave the filter's default in
// place.
ParsedFilter parseFilter(const http::Values& query) {
  ParsedFilter out;
  journal::Filter& f = out.filter;
  const auto value = [&](std::string_view name) { return http::firstValue(query, name); };
  if (const std::string_view before = value("before"); !before.empty()) {
    f.before = positiveInt(before);
    if (!f.before) return {f, "before muss eine positive ganze Zahl sein"};
  }
  if (const std::string_view limit = value("limit"); !limit.empty()) {
    const std::optional<int64_t> n = positiveInt(limit);
    // A limit above the maximum is refused, not lowered to it, so a client never gets a shorter
    // page than it asked for without being told.
    if (!n || *n > journal::limits::kMaxPageEntries) {
      return {f, "limit muss zwischen 1 und " + std::to_string(journal::limits::kMaxPageEntries) + " liegen"};
    }
    f.limit = *n;
  }
  if (const std::string_view outcome = value("outcome"); !outcome.empty()) {
    f.outcome = journal::fromName<journal::Outcome>(outcome);
    // An unknown outcome name is an error; otherwise a misspelled filter would silently match
    // everything.
    if (!f.outcome) return {f, "outcome: unbekanntes Ergebnis " + base::goQuote(outcome)};
  }
  f.source = value("source");
  f.channel = value("channel");
  f.mapping = value("mapping");
  f.text = value("q");
  // The size counts bytes, not characters: in UTF-8 "ä" takes two, so a text with umlauts reaches
  // the limit sooner.
  if (f.text.size() > journal::limits::kMaxSearchBytes) {
    return {f, "q darf höchstens " + std::to_string(journal::limits::kMaxSearchBytes) + " Bytes lang sein"};
  }
  // Pairing each name with a pointer to its field lets one loop body parse both bounds and write
  // straight into the filter.
  for (const auto& [name, bound] : {std::pair{"since", &f.since}, std::pair{"until", &f.until}}) {
    const std::string_view text = value(name);
    if (text.empty()) continue;
    auto instant = base::parseRFC3339(text);
    if (!instant)
      return {f, std::string(name) + ": keine gültige Zeit nach RFC 3339: " + base::goQuote(text)};
    *bound = *instant;
  }
  return out;
}

// The reply to a query the journal could not answer: its file cannot be read just now.
http::Response unavailable(const base::Error& error) {
  return errorJSON(503, "Das Journal ist nicht verfügbar: " + error.text());
}

http::Response switchedOff() {
  return errorJSON(503, "Das Journal ist ausgeschaltet (journal.enabled).");
}

}  // namespace

std::vector<Route> Server::journalRoutes() const {
  return {
      // Each reads the database, which may have to wait for the disk.
      blockingRow("GET /ui/api/journal", &Server::apiJournal, true),
      blockingRow("GET /ui/api/journal/stats", &Server::apiJournalStats, true),
      blockingRow("GET /ui/api/journal/{id}", &Server::apiJournalEntry, true),
  };
}

http::Response Server::apiJournal(const http::Request& request) const {
  // Checked before the query is parsed, so a disabled journal answers 503 even to a malformed
  // filter.
  if (!journal.enabled()) return switchedOff();
  const ParsedFilter parsed = parseFilter(request.query());
  if (!parsed.error.empty()) return errorJSON(400, parsed.error);
  auto page = journal.list(parsed.filter);
  if (!page) return unavailable(page.error());
  return jsonReply(200, pageJSON(*page));
}

http::Response Server::apiJournalEntry(const http::Request& request) const {
  if (!journal.enabled()) return switchedOff();
  const std::optional<int64_t> id = positiveInt(request.pathValue("id"));
  if (!id) return errorJSON(400, "id muss eine positive ganze Zahl sein");
  auto found = journal.entry(*id);
  if (!found) return unavailable(found.error());
  // The result has two layers: a failed outer one means the journal could not be read, an empty
  // inner one that it was read but holds no such entry.
  if (!*found) return errorJSON(404, "Kein Eintrag mit der Nummer " + std::to_string(*id));
  return jsonReply(200, entryJSON(**found));
}

http::Response Server::apiJournalStats(const http::Request&) const {
  if (!journal.enabled()) return switchedOff();
  auto stats = journal.stats();
  if (!stats) return unavailable(stats.error());
  // The counts come from the query above, while the journal's status is asked for separately, only
  // once that query has succeeded.
  return jsonReply(200, statsJSON(*stats, journal.status()));
}

}  // namespace kestrune::httpserver
