/*
 * Builds complete replies in memory for handlers to return. A redirect first settles its target: a
 * location with its own scheme or host is taken as it is, any other is resolved against the
 * request's path and cleaned. The result then feeds both the Location header and the HTML link,
 * each with its own escaping.
 */
#include "http/response.h"

#include <boost/beast/http/status.hpp>
#include <cctype>

#include "base/strings.h"
#include "http/escape.h"
#include "http/path.h"

namespace kestrune::http {
namespace {

// Whether the location names its own scheme ("https:") or host ("//host"), so that
// it is no path of ours to resolve.
bool hasSchemeOrHost(std::string_view location) {
  if (location.starts_with("//")) return true;
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location[0]))) return false;
  for (const char c : location) {
    if (c == ':') return true;
    // A character no scheme may hold, before any colon, makes it a path: "a/b:c" stops at the
    // slash.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::string resolveLocation(const Request& request, std::string_view location) {
  std::string url;
  if (!location.starts_with('/')) {
    const std::string_view current = request.path.empty() ? std::string_view("/") : request.path;
    // Keeps the path up to its last slash: "c?x=1" requested from "/a/b" becomes "/a/c?x=1".
    url = current.substr(0, current.rfind('/') + 1);
  }
  url += location;
  const size_t question = url.find('?');
  const std::string query = question == std::string::npos ? std::string() : url.substr(question);
  // The query is cut off before cleaning, so dots and slashes inside it stay as given.
  return cleanPath(std::string_view(url).substr(0, question)) + query;
}

}  // namespace

Response Response::plainText(int status, std::string_view message) {
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.headers.set("X-Content-Type-Options", "nosniff");
  response.body.reserve(message.size() + 1);
  response.body.append(message).push_back('\n');
  return response;
}

Response Response::redirect(const Request& request, std::string_view location, int status) {
  const std::string url =
      hasSchemeOrHost(location) ? std::string(location) : resolveLocation(request, location);
  Response response;
  response.status = status;
  response.headers.set("Location", hexEscapeNonASCII(url));
  if (request.method == "GET" || request.method == "HEAD") {
    // Old user agents show the body instead of following the redirect.
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"";
    // A quote or "&" in the target must not end or alter the href attribute.
    base::appendHTMLEscaped(response.body, url);
    response.body.append("\">").append(statusText(status)).append("</a>.\n");
  }
  return response;
}

std::string_view statusText(int status) {
  namespace bhttp = boost::beast::http;
  // Checked before the cast, which would turn a negative status into a huge unsigned one.
  if (status < 0) return {};
  const bhttp::status known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return {};
  const auto reason = bhttp::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

}  // namespace kestrune::http
