// The process-wide caches: compiled matching patterns and parsed templates, kept
// by their text between messages, and their bounds. They only preserve results
// (a text always yields the same value), so what they hold never changes an answer.
//
// The template engine keeps one more of the kind for the patterns of its regex
// functions (tmpl/regex_helpers.cpp, bounded by tmpl/limits.h).
//
// They are the only process-wide state beside the logger that main makes, the two
// replaceable function slots of the webhook body reader (httpserver/ingress_body.h)
// and each I/O thread's text of the current HTTP Date, one string per thread that
// is renewed every second (http/wire.cpp). Constants made at first use (locales,
// the login page's parsed template) hold no state. Internal to gateway.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/text_cache.h"
#include "tmpl/template.h"

namespace kestrune::gateway {

namespace limits {

// Shards of each cache; lookups of different texts rarely wait for each other.
inline constexpr size_t kCacheShards = 8;
// Entries per shard: 256 compiled patterns and 256 parsed templates in all,
// far more than a configuration holds.
inline constexpr size_t kPatternsPerShard = 32;
inline constexpr size_t kTemplatesPerShard = 32;
// Longer texts (previews of arbitrary input) are compiled anew each time, so
// that the caches stay small whatever passes through them.
inline constexpr size_t kMaxCachedTextBytes = size_t{16} << 10;

}  // namespace limits

// A pattern as RE2 compiled it; one that does not compile is kept too (with ok() false).
using CompiledPattern = std::shared_ptr<const RE2>;
// A template text as parsed for rendering, or the parse error it gives.
using ParsedTemplate = base::Result<std::shared_ptr<const tmpl::Template>>;

// The cache of compiled matching patterns, made at first use and shared by all threads.
base::TextCache<CompiledPattern>& patternCache();

// The cache of parsed templates, made at first use and shared by all threads.
base::TextCache<ParsedTemplate>& templateCache();

}  // namespace kestrune::gateway
