#include "gateway/caches.h"

namespace kestrune::gateway {

TextCache<CompiledPattern>& patternCache() {
  static TextCache<CompiledPattern> cache(limits::kCacheShards, limits::kPatternsPerShard,
                                          limits::kMaxCachedTextBytes);
  return cache;
}

TextCache<ParsedTemplate>& templateCache() {
  static TextCache<ParsedTemplate> cache(limits::kCacheShards, limits::kTemplatesPerShard,
                                         limits::kMaxCachedTextBytes);
  return cache;
}

}  // namespace kestrune::gateway
