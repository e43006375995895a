// Finding a text in entries the way the trigram index finds it, for the newest
// entries that the writer has not indexed yet: the index's own tokenizer folds
// the letters' case on both sides, so a search answers the same whether an
// entry is indexed or not. Internal to journal: the Reader's connection uses it.
#pragma once

#include <string_view>

#include "base/error.h"
#include "journal/sqlite.h"

namespace kestrune::journal {

// The SQL function defined by defineTextMatch: kTextContains(title, message, text)
// is 1 when the title or the message holds `text`, of three characters or more,
// in any letter case, as the index would find it; else 0.
inline constexpr std::string_view kTextContains = "journal_text_contains";

// Defines kTextContains on `db`; fails when SQLite was built without FTS5.
base::Status defineTextMatch(Database& db);

}  // namespace kestrune::journal
