#include "http/mux.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "base/strings.h"
#include "http/escape.h"
#include "http/path.h"

namespace kestrune::http {
namespace {

enum class SegmentKind { Literal, Wildcard, Subtree, SlashOnly };

struct Segment {
  SegmentKind kind;
  std::string text;  // the decoded literal or the wildcard's name
};

struct Pattern {
  std::string method;
  std::vector<Segment> segments;
};

bool isIdentifier(std::string_view name) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  return !name.empty() && letter(name[0]) && std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || std::isdigit(static_cast<unsigned char>(c));
  });
}

base::Result<Pattern> parsePattern(std::string_view text) {
  auto failure = [&](std::string_view why) {
    return base::fail("pattern " + base::goQuote(text) + ": " + std::string(why),
                      base::ErrorKind::InvalidInput);
  };
  const size_t blank = text.find(' ');
  if (blank == 0 || blank == std::string_view::npos) return failure("want \"METHOD /path\"");
  Pattern pattern{std::string(text.substr(0, blank)), {}};
  std::string_view path = text.substr(text.find_first_not_of(' ', blank));
  if (!path.starts_with('/')) return failure("path must begin with \"/\"");
  path.remove_prefix(1);
  for (;;) {
    const size_t slash = path.find('/');
    const std::string_view raw = path.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (raw.empty()) {
      if (!last) return failure("empty segment");
      pattern.segments.push_back({SegmentKind::Subtree, {}});
      break;
    }
    if (raw == "{$}") {
      if (!last) return failure("{$} must end the pattern");
      pattern.segments.push_back({SegmentKind::SlashOnly, {}});
      break;
    }
    if (raw.starts_with('{') && raw.ends_with('}')) {
      const std::string_view name = raw.substr(1, raw.size() - 2);
      if (!isIdentifier(name)) return failure("bad wildcard name " + base::goQuote(name));
      for (const Segment& seen : pattern.segments) {
        if (seen.kind == SegmentKind::Wildcard && seen.text == name)
          return failure("duplicate wildcard name");
      }
      pattern.segments.push_back({SegmentKind::Wildcard, std::string(name)});
    } else if (raw.find_first_of("{}") != std::string_view::npos) {
      return failure("a wildcard must be a whole segment");
    } else {
      auto literal = percentDecode(raw, PlusSign::Keep);
      if (!literal) return failure(literal.error().text());
      pattern.segments.push_back({SegmentKind::Literal, std::move(*literal)});
    }
    if (last) break;
    path.remove_prefix(slash + 1);
  }
  return pattern;
}

// The path's first segment, percent-decoded as far as it decodes, and what follows
// it; the final slash of a path is reported on its own as the trailing slash.
struct FirstSegment {
  std::string_view text;
  std::string_view rest;
  bool trailingSlash = false;
};

FirstSegment firstSegment(std::string_view path, std::string& storage) {
  if (path == "/") return {{}, {}, true};
  path.remove_prefix(1);
  const size_t slash = path.find('/');
  FirstSegment out{path.substr(0, slash),
                   slash == std::string_view::npos ? std::string_view() : path.substr(slash)};
  if (out.text.find('%') != std::string_view::npos) {
    // A segment that does not decode is matched as it was sent.
    if (auto decoded = percentDecode(out.text, PlusSign::Keep)) {
      storage = std::move(*decoded);
      out.text = storage;
    }
  }
  return out;
}

}  // namespace

base::Status Mux::handle(std::string_view text, Handler handler) {
  auto parsed = parsePattern(text);
  if (!parsed) return base::fail(std::move(parsed.error()));
  auto newNode = [this] {
    nodes_.emplace_back();
    return nodes_.size() - 1;
  };
  auto root = roots_.find(parsed->method);
  if (root == roots_.end()) root = roots_.emplace(parsed->method, newNode()).first;

  Route route{std::string(text), std::move(handler), {}, parsed->segments.size(), false};
  size_t node = root->second;
  for (const Segment& segment : parsed->segments) {
    // Indices, not references: adding a node may move the others.
    size_t next = kNone;
    switch (segment.kind) {
      case SegmentKind::Literal: {
        const auto it = nodes_[node].literals.find(segment.text);
        next = it != nodes_[node].literals.end() ? it->second : newNode();
        nodes_[node].literals.emplace(segment.text, next);
        break;
      }
      case SegmentKind::Wildcard:
        next = nodes_[node].wildcard != kNone ? nodes_[node].wildcard : newNode();
        nodes_[node].wildcard = next;
        route.wildcards.push_back(segment.text);
        break;
      case SegmentKind::Subtree:
        next = nodes_[node].subtree != kNone ? nodes_[node].subtree : newNode();
        nodes_[node].subtree = next;
        route.subtree = true;
        break;
      case SegmentKind::SlashOnly:
        next = nodes_[node].slashOnly != kNone ? nodes_[node].slashOnly : newNode();
        nodes_[node].slashOnly = next;
        break;
    }
    node = next;
  }
  if (nodes_[node].route != kNone) {
    return base::fail("pattern " + base::goQuote(text) + " conflicts with pattern " +
                          base::goQuote(routes_[nodes_[node].route].pattern),
                      base::ErrorKind::InvalidInput);
  }
  nodes_[node].route = routes_.size();
  routes_.push_back(std::move(route));
  return {};
}

size_t Mux::matchPath(size_t index, std::string_view path, Values& values) const {
  const Node& node = nodes_[index];
  if (path.empty()) return node.route;
  std::string storage;
  const FirstSegment segment = firstSegment(path, storage);
  if (segment.trailingSlash && node.slashOnly != kNone && nodes_[node.slashOnly].route != kNone) {
    return nodes_[node.slashOnly].route;
  }
  if (!segment.trailingSlash) {
    // Literals first, then a wildcard, then a subtree: the more specific pattern wins,
    // and a failed deeper match falls back to the next kind at this level.
    if (const auto it = node.literals.find(segment.text); it != node.literals.end()) {
      if (const size_t route = matchPath(it->second, segment.rest, values); route != kNone) return route;
    }
    if (node.wildcard != kNone && !segment.text.empty()) {
      values.emplace_back(segment.text);
      if (const size_t route = matchPath(node.wildcard, segment.rest, values); route != kNone) return route;
      values.pop_back();
    }
  }
  return node.subtree != kNone ? nodes_[node.subtree].route : kNone;
}

Mux::Match Mux::match(std::string_view method, std::string_view path) const {
  Match out;
  auto tryMethod = [&](std::string_view name) {
    const auto root = roots_.find(name);
    if (root == roots_.end()) return false;
    out.values.clear();
    out.route = matchPath(root->second, path, out.values);
    return out.route != kNone;
  };
  if (!tryMethod(method) && method == "HEAD") tryMethod("GET");
  return out;
}

bool Mux::exact(const Match& match, std::string_view path) const {
  if (match.route == kNone) return false;
  const Route& route = routes_[match.route];
  if (!route.subtree) return true;
  // A subtree pattern matches exactly only its root: as many slashes as segments.
  return path.ends_with('/') &&
         route.segments == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string Mux::allowedMethods(std::string_view path) const {
  const std::string slashed = path.ends_with('/') ? std::string() : std::string(path) + '/';
  std::set<std::string_view> methods;
  Values ignored;
  for (const auto& [method, root] : roots_) {
    // The path with a slash counts only where the router would redirect to it.
    const auto subtreeRoute = [&](size_t route) { return route != kNone && routes_[route].subtree; };
    if (matchPath(root, path, ignored) != kNone ||
        (!slashed.empty() && subtreeRoute(matchPath(root, slashed, ignored)))) {
      methods.insert(method);
    }
  }
  if (methods.contains("GET")) methods.insert("HEAD");
  std::string allow;
  for (const std::string_view method : methods) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  return allow;
}

Reply Mux::serve(const Request& request) const {
  auto redirectTo = [&](const std::string& path) -> Reply {
    return Response::redirect(request, request.rawQuery.empty() ? path : path + '?' + request.rawQuery, 301);
  };
  // Most paths are clean already and need no copy.
  std::string cleaned;
  const std::string_view clean = isCleanPath(request.path)
                                     ? std::string_view(request.path)
                                     : std::string_view(cleaned = cleanPath(request.path));
  Match found = match(request.method, clean);
  if (!clean.ends_with('/') && !exact(found, clean)) {
    const std::string slashed = std::string(clean) + '/';
    // Only a subtree owns the path without its slash; "{$}" asks for the slash itself.
    const Match withSlash = match(request.method, slashed);
    if (exact(withSlash, slashed) && routes_[withSlash.route].subtree) return redirectTo(slashed);
  }
  if (clean != request.path) return redirectTo(cleaned);
  if (found.route == kNone) {
    const std::string allow = allowedMethods(clean);
    if (allow.empty()) return Response::plainText(404, "404 page not found");
    Response response = Response::plainText(405, "Method Not Allowed");
    response.headers.set("Allow", allow);
    return Reply(std::move(response));
  }
  const Route& route = routes_[found.route];
  request.pathValues_.clear();
  for (size_t i = 0; i < route.wildcards.size(); ++i) {
    request.pathValues_.emplace_back(route.wildcards[i], std::move(found.values[i]));
  }
  return route.handler(request);
}

}  // namespace kestrune::http
