#include "config/vocabulary.h"

#include <algorithm>
#include <string>

#include "base/strings.h"

namespace kestrune::config {

bool isSourceWord(std::string_view word) {
  return std::ranges::any_of(kSourceWords, [word](const SourceWord& source) { return source.word == word; });
}

const TargetKind* findTargetKind(std::string_view target) {
  const std::string lower = base::toLowerUnicode(target);
  for (const TargetKind& kind : kTargetKinds) {
    if (kind.word == lower || std::ranges::find(kind.aliases, lower) != kind.aliases.end()) return &kind;
  }
  return nullptr;
}

}  // namespace kestrune::config
