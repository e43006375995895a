/*
 * Copies the configured sender tokens into a lookup by source and channel, then answers whether a
 * presented token is among them. The constructor does all the reading, and accepts only looks
 * things up, so one finished object can serve many requests. The cache builds such an object from
 * a configuration's Ingress part.
 */
#include "httpserver/accepted_tokens.h"

#include <algorithm>

#include "base/strings.h"
#include "httpserver/ingress_adapters.h"

namespace kestrune::httpserver {
namespace {

// The empty token is what a request without one presents, so it never counts.
bool matches(std::string_view accepted, std::string_view presented) {
  return !accepted.empty() && base::constantTimeEqual(accepted, presented);
}

}  // namespace

AcceptedTokens::AcceptedTokens(const config::IngressConfig& ingress) {
  for (const IngressAdapter& adapter : ingressAdapters()) {
    // The key is a view of the adapter's source text, which must outlive this object. The entry
    // exists even when no token is configured, and then nothing matches.
    SourceTokens& tokens = bySource_[adapter.source];
    if (adapter.tokens.byChannel != nullptr) {
      if (const auto& map = ingress.*adapter.tokens.byChannel) {
        for (const auto& [channel, token] : *map) {
          // "*" is an ordinary key consulted after the channel's own, not a pattern.
          if (channel == "*") {
            tokens.everyChannel.push_back(token);
          } else {
            tokens.byChannel.emplace(channel, token);
          }
        }
      }
    }
    if (adapter.tokens.everyChannel != nullptr) {
      // A list replaces what a "*" key put there.
      if (const auto& list = ingress.*adapter.tokens.everyChannel) tokens.everyChannel = *list;
    }
  }
}

bool AcceptedTokens::accepts(std::string_view source, std::string_view channel,
                             std::string_view presented) const {
  const auto found = bySource_.find(source);
  if (found == bySource_.end()) return false;
  const SourceTokens& tokens = found->second;
  if (const auto it = tokens.byChannel.find(channel); it != tokens.byChannel.end()) {
    // A mismatch is not final: with "x" for channel "a" and "y" for "*", both open "a".
    if (matches(it->second, presented)) return true;
  }
  return std::ranges::any_of(tokens.everyChannel,
                             [&](const std::string& token) { return matches(token, presented); });
}

AcceptedTokensCache::AcceptedTokensCache()
    : SnapshotCache([](const std::shared_ptr<const config::Config>& cfg) {
        return std::make_shared<const AcceptedTokens>(cfg->Ingress);
      }) {}

}  // namespace kestrune::httpserver
