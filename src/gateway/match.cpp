/*
 * Decides whether one mapping takes one message: plain comparisons of source and priority run
 * first, then up to three searches with cached patterns, and the first test that fails ends the
 * chain.
 */
#include "gateway/match.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/pattern.h"
#include "gateway/caches.h"
#include "gateway/pattern.h"

namespace kestrune::gateway {
namespace {

// Patterns that do not compile are kept too: they fail again the same way.
CompiledPattern compiled(std::string_view pattern) {
  return patternCache().get(pattern, [](std::string_view text) {
    return std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), base::patternOptions());
  });
}

bool admits(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return true;
  const CompiledPattern re = compiled(pattern);
  // RE2 reports a bad pattern through ok() rather than by throwing, so this test has to come
  // before the search.
  return re->ok() && searchText(*re, text);
}

}  // namespace

bool matches(const config::Mapping& mapping, const model::InboundMessage& message) {
  return admitsSourceAndPriority(mapping, message) && admits(mapping.ChannelRegex, message.Channel) &&
         admits(mapping.TitleRegex, message.Title) && admits(mapping.MessageRegex, message.Message);
}

}  // namespace kestrune::gateway
