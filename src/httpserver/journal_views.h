// The JSON forms of the journal's answers as the admin page reads them: a page of
// entries, one entry with its bodies, and the statistics. Times are RFC 3339 in
// UTC, durations milliseconds; the texts are the sender's as stored, for the page
// to show as text.
#pragma once

#include <optional>

#include "journal/queries.h"

namespace kestrune::httpserver {

// {"entries":[...],"next_before":<id> or null}; entries without raw bodies.
std::string pageJSON(const journal::Page& page);

// One entry with "raw", "raw_truncated" and each delivery's "request_body" and "response".
std::string entryJSON(const journal::StoredEntry& stored);

// {"journal":<status>,"last_24h":{outcome:count},"last_7d":{...},"refused":[...],
// "dropped":n,"database_bytes":n}.
std::string statsJSON(const journal::Stats& stats, std::string status);

}  // namespace kestrune::httpserver
