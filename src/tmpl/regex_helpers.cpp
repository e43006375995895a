// The regular-expression helpers: RE2 in the service's pattern dialect, with
// Go's rules for where matches fall and how replacements expand.
#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pattern.h"
#include "base/strings.h"
#include "base/text_cache.h"
#include "base/utf8.h"
#include "tmpl/helpers.h"
#include "tmpl/limits.h"

namespace kestrune::tmpl::helpers {
namespace {

using Error = std::unexpected<std::string>;

// Patterns that do not compile are kept too: they fail again the same way.
std::shared_ptr<const RE2> compiled(std::string_view pattern) {
  static base::TextCache<std::shared_ptr<const RE2>> cache(
      limits::kPatternCacheShards, limits::kPatternsPerShard, limits::kMaxCachedPatternBytes);
  return cache.get(pattern, [](std::string_view text) {
    return std::make_shared<const RE2>(re2::StringPiece(text.data(), text.size()), base::patternOptions());
  });
}

std::expected<std::shared_ptr<const RE2>, std::string> pattern(std::string_view text) {
  std::shared_ptr<const RE2> re = compiled(text);
  if (!re->ok()) return Error("regexp: Compile(" + base::goQuote(text) + "): " + re->error());
  return re;
}

// The text searched: invalid UTF-8 bytes read as U+FFFD, as everywhere patterns meet texts.
std::string searchable(std::string_view text) {
  return base::isValidUTF8(text) ? std::string(text) : base::toValidUTF8(text);
}

// The name or number after a "$" of a replacement ("1", "name", "{name}"), as
// Go reads it: the longest run of letters, digits and "_", or the text in
// braces. Empty when the "$" is followed by neither.
struct Reference {
  std::string_view name;
  size_t length = 0;  // of the reference after the "$", braces included
};

Reference readReference(std::string_view s) {
  const bool brace = !s.empty() && s.front() == '{';
  size_t i = brace ? 1 : 0;
  const size_t start = i;
  while (i < s.size()) {
    const base::DecodedRune d = base::decodeRune(s, i);
    if (d.rune != '_' && !base::isLetterOrDigit(d.rune)) break;
    i += d.size;
  }
  if (i == start) return {};
  if (brace) {
    if (i >= s.size() || s[i] != '}') return {};
    return {s.substr(start, i - start), i + 1};
  }
  return {s.substr(start, i - start), i};
}

// The group a reference names: a number without leading zeros, or a group's name; -1 for none.
int groupOf(const RE2& re, std::string_view name) {
  bool numeric = name.size() <= 9 && (name.size() == 1 || name.front() != '0');
  int number = 0;
  for (size_t i = 0; numeric && i < name.size(); ++i) {
    numeric = name[i] >= '0' && name[i] <= '9';
    number = number * 10 + (name[i] - '0');
  }
  if (numeric) return number <= re.NumberOfCapturingGroups() ? number : -1;
  const auto& names = re.NamedCapturingGroups();
  const auto it = names.find(std::string(name));
  return it == names.end() ? -1 : it->second;
}

// Appends `repl` with $1, ${1}, $name and ${name} replaced by the groups of
// one match, "$$" by "$"; a "$" that starts no reference stays as it is.
void expand(std::string& out, const RE2& re, std::string_view repl,
            const std::vector<re2::StringPiece>& groups) {
  while (!repl.empty()) {
    const size_t dollar = repl.find('$');
    out += repl.substr(0, dollar);
    if (dollar == std::string_view::npos) return;
    repl.remove_prefix(dollar + 1);
    if (!repl.empty() && repl.front() == '$') {
      out += '$';
      repl.remove_prefix(1);
      continue;
    }
    const Reference ref = readReference(repl);
    if (ref.length == 0) {
      out += '$';
      continue;
    }
    repl.remove_prefix(ref.length);
    const int group = groupOf(re, ref.name);
    if (group >= 0 && groups[static_cast<size_t>(group)].data() != nullptr) {
      out.append(groups[static_cast<size_t>(group)].data(), groups[static_cast<size_t>(group)].size());
    }
  }
}

}  // namespace

// regexFind PATTERN TEXT: the leftmost match, "" when there is none.
CallResult regexFind(const Call& call) {
  auto re = pattern(call.args[0].asString());
  if (!re) return Error(std::move(re.error()));
  const std::string s = searchable(call.args[1].asString());
  re2::StringPiece match;
  if (!(*re)->Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) return Value("");
  return Value(std::string_view(match.data(), match.size()));
}

// regexReplaceAll PATTERN TEXT REPLACEMENT: every match replaced by REPLACEMENT
// with its $ references expanded. As in Go, an empty match right after a match
// is not replaced, and the search moves on by at least one rune.
CallResult regexReplaceAll(const Call& call) {
  auto compiledPattern = pattern(call.args[0].asString());
  if (!compiledPattern) return Error(std::move(compiledPattern.error()));
  const RE2& re = **compiledPattern;
  const std::string s = searchable(call.args[1].asString());
  const std::string_view repl = call.args[2].asString();
  const bool expands = repl.find('$') != std::string_view::npos;
  std::vector<re2::StringPiece> groups(expands ? static_cast<size_t>(re.NumberOfCapturingGroups()) + 1 : 1);

  std::string out;
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= s.size()) {
    if (!re.Match(s, searchPos, s.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
      break;
    }
    const auto begin = static_cast<size_t>(groups[0].data() - s.data());
    const size_t end = begin + groups[0].size();
    out.append(s, lastMatchEnd, begin - lastMatchEnd);
    if (end > lastMatchEnd || begin == 0) {
      if (expands) {
        expand(out, re, repl, groups);
      } else {
        out += repl;
      }
    }
    lastMatchEnd = end;
    if (out.size() > call.maxBytes)
      return Error("result exceeds " + std::to_string(call.maxBytes) + " bytes");
    const size_t width = searchPos < s.size() ? base::decodeRune(s, searchPos).size : 0;
    if (searchPos + width > end) {
      searchPos += width;
    } else if (searchPos + 1 > end) {
      ++searchPos;  // at the end of the text, where there is no rune to skip
    } else {
      searchPos = end;
    }
  }
  out.append(s, lastMatchEnd);
  if (out.size() > call.maxBytes) return Error("result exceeds " + std::to_string(call.maxBytes) + " bytes");
  return Value(std::move(out));
}

}  // namespace kestrune::tmpl::helpers
