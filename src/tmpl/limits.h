// The bounds that keep any template text and any data from costing more than
// a small, fixed amount of stack, memory and time. Internal to tmpl.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::tmpl::limits {

// Control structures and parentheses nested inside each other; parsing and
// execution recurse once per level.
inline constexpr int kMaxNestingDepth = 100;
// Rendered text of one execution.
inline constexpr size_t kMaxOutputBytes = size_t{4} << 20;
// Bytes of texts and lists that functions build or compare during one
// execution, all calls together.
inline constexpr size_t kMaxWorkBytes = size_t{32} << 20;
// Nodes evaluated during one execution, every loop iteration included.
inline constexpr uint64_t kMaxSteps = 10'000'000;
// Variable slots of one execution held without the heap ($ is one).
inline constexpr size_t kInlineSlots = 4;
// Width and precision of one formatting directive.
inline constexpr int64_t kMaxFormatWidth = 1'000'000;

// The patterns of regexFind and regexReplaceAll stay compiled between
// executions, since a template's pattern is usually a constant: this many
// shards of this many entries, and no pattern longer than the bound.
inline constexpr size_t kPatternCacheShards = 4;
inline constexpr size_t kPatternsPerShard = 16;
inline constexpr size_t kMaxCachedPatternBytes = size_t{4} << 10;

}  // namespace kestrune::tmpl::limits
