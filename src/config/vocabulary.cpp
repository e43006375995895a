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

RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

}  // namespace kestrune::config
