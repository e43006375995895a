// The method-and-path router. Patterns read "METHOD /path": "{name}" matches one
// non-empty segment, a final "/" matches the whole subtree, a final "/{$}" only the
// path that ends with that slash, the most specific
// pattern wins and GET patterns answer HEAD too. Requests that no pattern takes get
// the router's own replies: clean-path and trailing-slash redirects, 405 and 404.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/handler.h"

namespace kestrune::http {

class Mux {
 public:
  // Registers `handler` for `pattern`, such as "GET /ui/" or "POST /in/ntfy/{topic}";
  // fails for a malformed pattern or one whose shape is already registered.
  base::Status handle(std::string_view pattern, Handler handler);

  // Routes the request: a 301 to the cleaned path (".", "..", repeated slashes) or to
  // a subtree's root with its slash, keeping the query; else the reply of the most
  // specific matching pattern with the wildcards set as path values; else 405 with
  // "Allow" when other methods match the path, else 404.
  Reply serve(const Request& request) const;

  Reply operator()(const Request& request) const { return serve(request); }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  // Nodes of one tree per method, linked by index so that the router copies as a value.
  struct Node {
    std::map<std::string, size_t, std::less<>> literals;
    size_t wildcard = kNone;
    size_t subtree = kNone;
    size_t slashOnly = kNone;  // the node of a final "{$}"
    size_t route = kNone;
  };
  struct Route {
    std::string pattern;
    Handler handler;
    std::vector<std::string> wildcards;  // names in path order
    size_t segments = 0;                 // a subtree's final "/" counts as one
    bool subtree = false;
  };
  // Routes have a wildcard or two at most: their values stay off the heap.
  using Values = boost::container::small_vector<std::string, 2>;
  struct Match {
    size_t route = kNone;
    Values values;  // decoded wildcard segments in path order
  };

  Match match(std::string_view method, std::string_view path) const;
  size_t matchPath(size_t node, std::string_view path, Values& values) const;
  bool exact(const Match& match, std::string_view path) const;
  std::string allowedMethods(std::string_view path) const;

  std::vector<Node> nodes_;
  std::vector<Route> routes_;
  std::map<std::string, size_t, std::less<>> roots_;  // method -> root node
};

}  // namespace kestrune::http
