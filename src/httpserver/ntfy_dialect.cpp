/*
 * Turns the spellings ntfy senders use into plain values and keeps no state between calls. The two
 * lookups try their aliases in order and stop at the first one that holds text, so an earlier
 * alias beats a later one. What they find can then go through the priority or tag reader. The auth
 * reader unpacks Base64 and leaves picking out the token to tokenFromAuthorization.
 */
#include "httpserver/ntfy_dialect.h"

#include <algorithm>

#include "base/base64.h"
#include "base/strings.h"
#include "httpserver/authorization_token.h"
#include "httpserver/ingress_members.h"

namespace kestrune::httpserver {

int64_t parseNtfyPriority(std::string_view text) {
  static constexpr struct {
    std::string_view word;
    int64_t priority;
  } kWords[] = {{"min", 1}, {"low", 2}, {"default", 3}, {"high", 4}, {"max", 5}, {"urgent", 5}};
  const std::string_view trimmed = base::trimSpace(text);
  for (const auto& [word, priority] : kWords) {
    if (http::equalFold(trimmed, word)) return priority;
  }
  // Numbers keep the plain rule, blanks included, so that numeric priorities read as before.
  return parsePriority(text);
}

std::string_view firstHeader(const http::Headers& headers, NtfyAliases aliases) {
  for (const std::string_view name : aliases) {
    if (const std::string_view value = headers.get(name); !value.empty()) return value;
  }
  return {};
}

std::string_view firstQueryValue(const http::Values& query, NtfyAliases aliases) {
  for (const std::string_view name : aliases) {
    if (const std::string_view value = http::firstValue(query, base::toLowerASCII(name)); !value.empty()) {
      return value;
    }
  }
  return {};
}

std::vector<std::string> splitTags(std::string_view list) {
  std::vector<std::string> tags;
  for (;;) {
    const size_t comma = list.find(',');
    // Without a comma, substr takes the whole rest, so the last tag needs no special case: "a, ,b"
    // gives "a" and "b".
    if (const std::string_view tag = base::trimSpace(list.substr(0, comma)); !tag.empty()) {
      tags.emplace_back(tag);
    }
    if (comma == std::string_view::npos) return tags;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::string> tokenFromAuthParam(std::string_view value) {
  std::string text(value);
  std::replace(text.begin(), text.end(), ' ', '+');
  // One "-" or "_" anywhere selects the URL-safe alphabet. Text with none of the characters in
  // which the two differ decodes alike in both, so Standard serves it.
  const auto alphabet = text.find_first_of("-_") == std::string::npos ? base::Base64Alphabet::Standard
                                                                      : base::Base64Alphabet::URL;
  const auto padding = text.ends_with('=') ? base::Base64Padding::Padded : base::Base64Padding::None;
  const auto authorization = base::base64Decode(text, alphabet, padding);
  if (!authorization) return std::nullopt;
  return tokenFromAuthorization(*authorization);
}

}  // namespace kestrune::httpserver
