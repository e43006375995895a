#include "base/strings.h"
#include "gateway/dispatcher.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

struct deliveredReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results;
};

struct failedReply {
  std::string error;
  std::optional<std::vector<model::DeliveryResult>> results;  // null when nothing was delivered
};

json::Fields<deliveredReply> recordFields(std::type_identity<deliveredReply>) {
  static constexpr json::Field<deliveredReply> fields[] = {
      json::field<&deliveredReply::ok>("ok"),
      json::field<&deliveredReply::results>("results"),
  };
  return fields;
}

json::Fields<failedReply> recordFields(std::type_identity<failedReply>) {
  static constexpr json::Field<failedReply> fields[] = {
      json::field<&failedReply::error>("error"),
      json::field<&failedReply::results>("results"),
  };
  return fields;
}

// The token of `tokens` under `key`, or the empty text, which no request can present.
std::string_view tokenFor(const std::optional<config::TokenMap>& tokens, std::string_view key) {
  if (!tokens) return {};
  const auto it = tokens->find(std::string(key));
  return it == tokens->end() ? std::string_view() : std::string_view(it->second);
}

bool accepts(std::string_view accepted, std::string_view presented) {
  return !accepted.empty() && base::constantTimeEqual(accepted, presented);
}

}  // namespace

bool Server::authorized(std::string_view source, std::string_view channel,
                        const http::Request& request) const {
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  const config::IngressConfig& ingress = cfg->Ingress;
  if (ingress.AllowUnauthenticated) return true;
  const std::string presented = bearerOrToken(request);
  if (presented.empty()) return false;
  if (source == "ntfy" || source == "webhook") {
    const auto& tokens = source == "ntfy" ? ingress.NtfyTokens : ingress.WebhookTokens;
    // "*" is an ordinary key consulted after the channel's own, not a pattern.
    return accepts(tokenFor(tokens, channel), presented) || accepts(tokenFor(tokens, "*"), presented);
  }
  if (source == "gotify" && ingress.GotifyTokens) {
    for (const std::string& token : *ingress.GotifyTokens) {
      if (accepts(token, presented)) return true;
    }
  }
  return false;
}

http::Response Server::deliver(const http::Request& request, const model::InboundMessage& message) const {
  gateway::DispatchResult dispatched = dispatcher.Dispatch(request.stop, message);
  if (dispatched.ok()) return writeJSON(200, deliveredReply{true, std::move(dispatched.results)});
  const std::string& text = dispatched.error->text();
  logger.print("delivery failed: " + text);
  failedReply reply{text, std::nullopt};
  if (!dispatched.results.empty()) reply.results = std::move(dispatched.results);
  return writeJSON(502, reply);
}

}  // namespace kestrune::httpserver
