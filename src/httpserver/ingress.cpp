#include "gateway/dispatcher.h"
#include "httpserver/accepted_tokens.h"
#include "httpserver/in_flight.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

struct DeliveredReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results;
};

struct FailedReply {
  std::string error;
  std::optional<std::vector<model::DeliveryResult>> results;  // null when nothing was delivered
};

json::Fields<DeliveredReply> recordFields(std::type_identity<DeliveredReply>) {
  static constexpr json::Field<DeliveredReply> fields[] = {
      json::field<&DeliveredReply::ok>("ok"),
      json::field<&DeliveredReply::results>("results"),
  };
  return fields;
}

json::Fields<FailedReply> recordFields(std::type_identity<FailedReply>) {
  static constexpr json::Field<FailedReply> fields[] = {
      json::field<&FailedReply::error>("error"),
      json::field<&FailedReply::results>("results"),
  };
  return fields;
}

// 200 with the results, or the error logged and 502 with its text and the results made before it.
http::Response deliveryReply(gateway::DispatchResult dispatched, base::Logger& logger) {
  if (dispatched.ok()) return writeJSON(200, DeliveredReply{true, std::move(dispatched.results)});
  const std::string& text = dispatched.error->text();
  logger.print("delivery failed: " + text);
  FailedReply reply{text, std::nullopt};
  if (!dispatched.results.empty()) reply.results = std::move(dispatched.results);
  return writeJSON(502, reply);
}

http::Response tooManyDeliveries() {
  http::Response response = errorJSON(503, "too many deliveries in progress, try again later");
  response.headers.set("Retry-After", std::to_string(limits::kDeliveriesRetryAfter.count()));
  return response;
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

http::Reply Server::ingest(const IngressAdapter& adapter, const IngressRoute& route,
                           const http::Request& request) const {
  // One snapshot for the whole request: its tokens, its mappings and its Divera settings.
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  const bool pathChannel = !route.channelName.empty();
  const std::string_view channel = pathChannel ? request.pathValue(route.channelName) : std::string_view();
  // The token comes first whenever it does not depend on the body, so that a stranger
  // learns nothing about what the body should be.
  const bool tokenFirst = pathChannel || adapter.tokens.byChannel == nullptr;
  if (tokenFirst && !authorized(cfg, adapter.source, channel, request)) return unauthorized();
  base::Result<model::InboundMessage> message = route.build(request);
  if (!message) return errorJSON(400, message.error().text());
  if (pathChannel) message->Channel = channel;
  if (!tokenFirst && !authorized(cfg, adapter.source, message->Channel, request)) return unauthorized();
  message->Source = adapter.source;
  message->ReceivedAt = clock();
  return deliver(cfg, request, std::move(*message));
}

bool Server::authorized(const std::shared_ptr<const config::Config>& cfg, std::string_view source,
                        std::string_view channel, const http::Request& request) const {
  if (cfg->Ingress.AllowUnauthenticated) return true;
  const std::string presented = bearerOrToken(request);
  if (presented.empty()) return false;
  return tokens->of(cfg)->accepts(source, channel, presented);
}

http::Reply Server::deliver(const std::shared_ptr<const config::Config>& cfg, const http::Request& request,
                            model::InboundMessage message) const {
  gateway::Delivery delivery = dispatcher.Prepare(cfg, std::move(message));
  if (delivery.local()) return deliveryReply(delivery.Send(request.stop), logger);
  // The one place where a delivery that cannot be attempted now is turned away.
  std::optional<InFlight::Ticket> ticket = deliveries->enter();
  if (!ticket) return tooManyDeliveries();
  return http::Reply::blocking([this, &request, delivery = std::move(delivery), ticket = std::move(*ticket)] {
    return deliveryReply(delivery.Send(request.stop, request.writeDeadline - limits::kDeliveryReplyMargin),
                         logger);
  });
}

}  // namespace kestrune::httpserver
