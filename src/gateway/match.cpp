#include "gateway/match.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/text_cache.h"
#include "config/vocabulary.h"
#include "gateway/limits.h"
#include "gateway/pattern.h"

namespace kestrune::gateway {
namespace {

// Patterns that do not compile are kept too: they fail again the same way.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
  static base::TextCache<std::shared_ptr<const RE2>> cache(limits::kCacheShards, limits::kPatternsPerShard,
                                                           limits::kMaxCachedTextBytes);
  return cache.get(pattern, [](std::string_view text) {
    return std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), config::patternOptions());
  });
}

bool admits(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return true;
  const std::shared_ptr<const RE2> re = compiled(pattern);
  return re->ok() && searchText(*re, text);
}

}  // namespace

bool matches(const config::Mapping& mapping, const model::InboundMessage& message) {
  return admitsSourceAndPriority(mapping, message) && admits(mapping.ChannelRegex, message.Channel) &&
         admits(mapping.TitleRegex, message.Title) && admits(mapping.MessageRegex, message.Message);
}

}  // namespace kestrune::gateway
