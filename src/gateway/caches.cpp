/*
 * Builds each cache as a function-local static, so threads racing on the first call still
 * construct it once and get the same object.
 */
#include "gateway/caches.h"

namespace kestrune::gateway {

base::TextCache<CompiledPattern>& patternCache() {
  static base::TextCache<CompiledPattern> cache(limits::kCacheShards, limits::kPatternsPerShard,
                                                limits::kMaxCachedTextBytes);
  return cache;
}

base::TextCache<ParsedTemplate>& templateCache() {
  // Takes kCacheShards and kMaxCachedTextBytes as patternCache does, so changing either affects
  // both caches.
  static base::TextCache<ParsedTemplate> cache(limits::kCacheShards, limits::kTemplatesPerShard,
                                               limits::kMaxCachedTextBytes);
  return cache;
}

}  // namespace kestrune::gateway
