#include "gateway/match.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "gateway/limits.h"
#include "gateway/text_cache.h"

namespace kestrune::gateway {
namespace {

// Patterns that do not compile are kept too: they fail again the same way.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
  static TextCache<std::shared_ptr<const RE2>> cache(limits::kCacheShards, limits::kPatternsPerShard,
                                                     limits::kMaxCachedTextBytes);
  return cache.get(pattern, [](std::string_view text) {
    RE2::Options options;  // Perl classes, leftmost-first: the dialect the configuration check accepts
    options.set_log_errors(false);
    return std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), options);
  });
}

bool admits(const std::string& pattern, const std::string& text) {
  if (pattern.empty()) return true;
  const std::shared_ptr<const RE2> re = compiled(pattern);
  if (!re->ok()) return false;
  // Patterns read each invalid byte of a text as U+FFFD, while RE2 lets such a
  // byte match nothing, not even "."; so an invalid text is made valid first
  // (rarely: texts from JSON bodies are valid already).
  if (base::isValidUTF8(text)) return RE2::PartialMatch(text, *re);
  return RE2::PartialMatch(base::toValidUTF8(text), *re);
}

}  // namespace

bool matches(const config::Mapping& mapping, const model::InboundMessage& message) {
  if (!mapping.Source.empty() && mapping.Source != "any" && mapping.Source != message.Source) return false;
  if (mapping.MinPriority != 0 && message.Priority < mapping.MinPriority) return false;
  return admits(mapping.ChannelRegex, message.Channel) && admits(mapping.TitleRegex, message.Title) &&
         admits(mapping.MessageRegex, message.Message);
}

}  // namespace kestrune::gateway
