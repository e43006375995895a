/*
 * Reads the parts of a request on demand from the raw text it holds: query and form pairs, Basic
 * credentials and cookies are parsed anew on each call, and nothing is cached. Failures travel in
 * the result, as an error beside the values or an empty optional. Path values are the exception:
 * they are stored as name and value pairs and looked up by a linear scan.
 */
#include "http/request.h"

#include <algorithm>

#include "base/strings.h"
#include "http/basic_auth.h"

namespace kestrune::http {
namespace {

bool isCookieValueChar(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// A cookie value with its optional surrounding quotes removed, if all its bytes are allowed.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // The size check keeps a lone quote from counting as both ends; it stays and then fails the byte
  // check.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  if (!std::all_of(raw.begin(), raw.end(), [](char c) { return isCookieValueChar(c); })) return std::nullopt;
  return raw;
}

std::string_view mediaType(std::string_view contentType) {
  return base::trimASCIISpace(contentType.substr(0, contentType.find(';')));
}

}  // namespace

// Drops the parse error that form() would report.
Values Request::query() const {
  return parseQuery(rawQuery).values;
}

Form Request::form() const {
  Form out;
  if ((method == "POST" || method == "PUT" || method == "PATCH") &&
      equalFold(mediaType(header("Content-Type")), "application/x-www-form-urlencoded")) {
    if (bodyTruncated) {
      // Reading only the head of the body would silently lose fields.
      out.error = base::Error("http: POST too large", base::ErrorKind::InvalidInput);
    } else {
      ParsedValues posted = parseQuery(body);
      out.values = std::move(posted.values);
      out.error = std::move(posted.error);
    }
  }
  // The query is read even when the body was refused. Its values go behind the body's: a=1 in the
  // body and a=2 in the query give a the values 1, 2.
  ParsedValues query = parseQuery(rawQuery);
  for (auto& [name, values] : query.values) {
    auto& all = out.values[name];
    all.insert(all.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
  // The body's failure comes first; the query's is kept only when there is none.
  if (!out.error) out.error = std::move(query.error);
  return out;
}

std::optional<Credentials> Request::basicAuth() const {
  return parseBasicAuthorization(header("Authorization"));
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (std::string_view line : headers.values("Cookie")) {
    while (!line.empty()) {
      const size_t semicolon = line.find(';');
      const std::string_view part = base::trimASCIISpace(line.substr(0, semicolon));
      line = semicolon == std::string_view::npos ? std::string_view() : line.substr(semicolon + 1);
      // Only the first "=" splits, so "t=x=y" has the value "x=y".
      const size_t eq = part.find('=');
      if (part.empty() || base::trimASCIISpace(part.substr(0, eq)) != name) continue;
      // A pair without "=" is a cookie with an empty value.
      const std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      // A malformed value does not end the search; a later cookie of the same name may still
      // match.
      if (const auto value = cookieValue(raw)) return std::string(*value);
    }
  }
  return std::nullopt;
}

// The view points into the stored pair, so it must not outlive the request or a change of its path
// values.
std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues_) {
    if (key == name) return value;
  }
  return {};
}

void Request::setPathValue(std::string_view name, std::string_view value) {
  for (auto& [key, current] : pathValues_) {
    if (key == name) {
      current = value;
      return;
    }
  }
  pathValues_.emplace_back(name, value);
}

}  // namespace kestrune::http
