// What ntfy senders write besides numeric priorities and the long header names:
// priority words, the short header and query names, comma-separated tags and the
// "auth" query parameter. Pure readers; building the message is the adapter's job.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "http/values.h"

namespace kestrune::httpserver {

// The names one ntfy field may arrive under, in the order they are tried. The plain
// header name comes before its X- form, the order in which Title and Priority have
// always been read here.
using NtfyAliases = std::span<const std::string_view>;
inline constexpr std::array<std::string_view, 4> kNtfyTitleAliases{"Title", "X-Title", "ti", "t"};
inline constexpr std::array<std::string_view, 3> kNtfyMessageAliases{"Message", "X-Message", "m"};
inline constexpr std::array<std::string_view, 4> kNtfyPriorityAliases{"Priority", "X-Priority", "prio", "p"};
inline constexpr std::array<std::string_view, 4> kNtfyTagsAliases{"Tags", "X-Tags", "tag", "ta"};

// A priority as ntfy senders write it: the words min 1, low 2, default 3, high 4, max and
// urgent 5 (any letter case, surrounding blanks ignored), otherwise parsePriority's number
// (0 for anything that is neither).
int64_t parseNtfyPriority(std::string_view text);

// The first non-empty value among the header fields named by `aliases` (any letter case),
// or the empty text; an empty field counts as absent.
std::string_view firstHeader(const http::Headers& headers, NtfyAliases aliases);

// The first non-empty first value among the query parameters named by `aliases` written in
// lower case ("title", "x-title", "ti", "t"), or the empty text.
std::string_view firstQueryValue(const http::Values& query, NtfyAliases aliases);

// The tags of a comma-separated list, each trimmed of white space, empty ones dropped.
std::vector<std::string> splitTags(std::string_view list);

// The token carried by ntfy's "auth" query parameter (decoded from the query already):
// Base64 in the standard or URL-safe alphabet, padded or not, of a whole Authorization
// header value, whose token tokenFromAuthorization reads. Blanks count as "+", which a
// query turns into blanks when a sender leaves it unescaped. nullopt when it yields none.
std::optional<std::string> tokenFromAuthParam(std::string_view value);

}  // namespace kestrune::httpserver
