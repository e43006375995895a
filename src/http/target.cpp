#include "http/target.h"

#include <boost/url/parse.hpp>

#include "http/escape.h"

namespace kestrune::http {

std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  if (target.starts_with('/')) {
    // Split by hand rather than by an RFC 3986 parser: clients send characters such
    // as "{" or "|" unescaped, and refusing them would refuse working clients.
    const size_t question = target.find('?');
    out.path = target.substr(0, question);
    if (question != std::string_view::npos) out.rawQuery = target.substr(question + 1);
  } else {
    // Absolute form, as proxies send it; rare enough to take the strict parser.
    const auto url = boost::urls::parse_absolute_uri(target);
    if (!url) return std::nullopt;
    // A path that is neither rooted nor empty ("mailto:x", "a:b/c") names no
    // resource here. Boost.URL 1.81 also hands one out for a malformed port
    // ("p://::h/a" gives ":h/a"). The empty path is the root.
    const std::string_view path = url->encoded_path();
    if (!url->has_authority() || !(path.empty() || path.starts_with('/'))) return std::nullopt;
    out.path = path.empty() ? "/" : std::string(path);
    out.rawQuery = url->encoded_query();
  }
  if (!validEscapes(out.path)) return std::nullopt;
  return out;
}

}  // namespace kestrune::http
