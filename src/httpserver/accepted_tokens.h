// The sender tokens one configuration accepts, by source word and channel, read
// from the token members that the adapter table names, and the one comparison of
// a presented token against them. How a request presents its token is
// ingress_token.h's business.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/snapshot_cache.h"

namespace kestrune::httpserver {

class AcceptedTokens {
 public:
  // The tokens of `ingress` for every adapter of ingressAdapters().
  explicit AcceptedTokens(const config::IngressConfig& ingress);

  // Whether `presented` equals a non-empty token of `source` for `channel` or for every
  // channel; compared in constant time.
  bool accepts(std::string_view source, std::string_view channel, std::string_view presented) const;

 private:
  struct SourceTokens {
    std::map<std::string, std::string, std::less<>> byChannel;  // without "*"
    std::vector<std::string> everyChannel;                      // "*" of a map, or the whole list
  };
  std::map<std::string_view, SourceTokens, std::less<>> bySource_;
};

// The accepted tokens of the newest snapshots asked for, so that they are read once per
// configuration rather than per request; safe for use from many threads at once.
class AcceptedTokensCache : public config::SnapshotCache<AcceptedTokens> {
 public:
  AcceptedTokensCache();
};

}  // namespace kestrune::httpserver
