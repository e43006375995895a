/*
 * Finds a target's row by lower-casing the word once and comparing it with each row's word and
 * aliases: "Termin" gives the "event" row.
 */
#include "config/vocabulary.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace kestrune::config {

const TargetKind* findTargetKind(std::string_view target) {
  const std::string lower = base::toLowerUnicode(target);
  for (const TargetKind& kind : kTargetKinds) {
    if (kind.word == lower || std::ranges::find(kind.aliases, lower) != kind.aliases.end()) return &kind;
  }
  return nullptr;
}

}  // namespace kestrune::config
