#include <chrono>

#include "gateway/dispatcher.h"
#include "httpserver/accepted_tokens.h"
#include "httpserver/client_address.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/sender_limiter.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

struct FailedReply {
  std::string error;
  std::optional<std::vector<model::DeliveryResult>> results;  // null when nothing was delivered
};

json::Fields<FailedReply> recordFields(std::type_identity<FailedReply>) {
  static constexpr json::Field<FailedReply> fields[] = {
      json::field<&FailedReply::error>("error"),
      json::field<&FailedReply::results>("results"),
  };
  return fields;
}

}  // namespace

std::vector<Route> Server::ingressRoutes() const {
  // Each adapter checks the sender's token itself, so no row is gated.
  std::vector<Route> routes;
  for (const IngressAdapter& adapter : ingressAdapters()) {
    for (const IngressRoute& route : adapter.routes) {
      routes.push_back(
          {route.pattern,
           [this, &adapter, &route](const http::Request& request) { return ingest(adapter, route, request); },
           false});
    }
  }
  return routes;
}

http::Response Server::ingest(const IngressAdapter& adapter, const IngressRoute& route,
                              const http::Request& request) const {
  const auto started = std::chrono::steady_clock::now();
  const Client from = client(request);
  if (const SenderLimiter::Verdict limited = senders->admit(from.address, clock().seconds);
      limited.retryAfter > 0) {
    if (limited.log) logger.print("ingress limited addr=" + from.address + ": too many refused tokens");
    return withRetryAfter(errorJSON(429, "too many refused tokens"), limited.retryAfter);
  }
  const auto refused = [&](std::string_view channel) {
    senders->failed(from.address, clock().seconds);
    return refuse(adapter.source, channel, request);
  };
  const bool pathChannel = !route.channelName.empty();
  const std::string_view channel = pathChannel ? request.pathValue(route.channelName) : std::string_view();
  // The token comes first whenever it does not depend on the body, so that a stranger
  // learns nothing about what the body should be.
  const bool tokenFirst = pathChannel || adapter.tokens.byChannel == nullptr;
  if (tokenFirst && !authorized(adapter.source, channel, request)) return refused(channel);
  base::Result<model::InboundMessage> message = route.build(request);
  if (!message) return errorJSON(400, message.error().text());
  if (pathChannel) message->Channel = channel;
  if (!tokenFirst && !authorized(adapter.source, message->Channel, request)) return refused(message->Channel);
  message->Source = adapter.source;
  message->ReceivedAt = clock();
  return deliver(adapter, request, *message, started);
}

bool Server::authorized(std::string_view source, std::string_view channel,
                        const http::Request& request) const {
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  if (cfg->Ingress.AllowUnauthenticated) return true;
  const std::string presented = bearerOrToken(request);
  if (presented.empty()) return false;
  return tokens->of(cfg)->accepts(source, channel, presented);
}

http::Response Server::deliver(const IngressAdapter& adapter, const http::Request& request,
                               const model::InboundMessage& message,
                               std::chrono::steady_clock::time_point started) const {
  gateway::DispatchResult dispatched = dispatcher.Dispatch(request.stop, message);
  http::Response response;
  if (dispatched.ok()) {
    response = adapter.delivered(message, std::move(dispatched.results));
  } else {
    const std::string& text = dispatched.error->text();
    logger.print("delivery failed: " + text);
    FailedReply reply{text, std::nullopt};
    if (!dispatched.results.empty()) reply.results = std::move(dispatched.results);
    response = writeJSON(502, reply);
  }
  noteDelivery(request, message, std::move(dispatched), response.status, started);
  return response;
}

}  // namespace kestrune::httpserver
