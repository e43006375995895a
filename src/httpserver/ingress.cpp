#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "gateway/dispatcher.h"
#include "httpserver/accepted_tokens.h"
#include "httpserver/client_address.h"
#include "httpserver/in_flight.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/sender_limiter.h"
#include "httpserver/server.h"
#include "journal/journal.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

struct FailedReply {
  std::string error;
  std::optional<std::vector<model::DeliveryResult>> results;  // null when nothing was delivered
};

// The reply when deliveries went to the outbox: those Divera accepted so far, and how many wait.
struct QueuedReply {
  bool ok = true;
  int64_t queued = 0;
  std::vector<model::DeliveryResult> results;
};

json::Fields<QueuedReply> recordFields(std::type_identity<QueuedReply>) {
  static constexpr json::Field<QueuedReply> fields[] = {
      json::field<&QueuedReply::ok>("ok"),
      json::field<&QueuedReply::queued>("queued"),
      json::field<&QueuedReply::results>("results"),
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

// The answer to a message that no mapping is meant for, where that is no failure.
struct IgnoredReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results{};
  int64_t matched = 0;
};

json::Fields<IgnoredReply> recordFields(std::type_identity<IgnoredReply>) {
  static constexpr json::Field<IgnoredReply> fields[] = {
      json::field<&IgnoredReply::ok>("ok"),
      json::field<&IgnoredReply::results>("results"),
      json::field<&IgnoredReply::matched>("matched"),
  };
  return fields;
}

constexpr std::string_view kTooManyDeliveries = "too many deliveries in progress, try again later";

http::Response tooManyDeliveries() {
  http::Response response = errorJSON(503, kTooManyDeliveries);
  response.headers.set("Retry-After", std::to_string(limits::kDeliveriesRetryAfter.count()));
  return response;
}

// Why a message is not attempted while the bound is reached.
base::Error boundReached() {
  return base::Error(std::string(kTooManyDeliveries), base::ErrorKind::Unavailable);
}

// What the journal learns of a message turned away by tooManyDeliveries.
gateway::DispatchResult turnedAway() {
  return {.error = boundReached(), .matched = true};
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
  // One snapshot for the whole request: its proxies, its tokens, its mappings and its Divera settings.
  std::shared_ptr<const config::Config> cfg = store.snapshot();
  Client from = clientOf(request, cfg->Server.TrustedProxies);
  Arrival arrival{.cfg = std::move(cfg),
                  .from = std::move(from),
                  .started = std::chrono::steady_clock::now(),
                  .token = bearerOrToken(request)};
  const std::string& address = arrival.from.address;
  if (const SenderLimiter::Verdict limited = senders->admit(address, clock().seconds);
      limited.retryAfter > 0) {
    if (limited.log) logger.print("ingress limited addr=" + address + ": too many refused tokens");
    return withRetryAfter(errorJSON(429, "too many refused tokens"), limited.retryAfter);
  }
  const auto refused = [&](std::string_view channel) {
    senders->failed(address, clock().seconds);
    return refuse(adapter.source, channel, arrival.from);
  };
  const bool pathChannel = !route.channelName.empty();
  const std::string_view channel = pathChannel ? request.pathValue(route.channelName) : std::string_view();
  // The token comes first whenever it does not depend on the body, so that a stranger
  // learns nothing about what the body should be.
  const bool tokenFirst = pathChannel || adapter.tokens.byChannel == nullptr;
  if (tokenFirst && !authorized(arrival.cfg, adapter.source, channel, arrival.token)) return refused(channel);
  base::Result<model::InboundMessage> message = route.build(request);
  if (!message) {
    http::Response rejected = errorJSON(400, message.error().text());
    // Only a sender whose token was accepted is on record; without it the sender is a stranger.
    if (tokenFirst) {
      noteRejected(adapter.source, channel, arrival, request, message.error().text(), rejected.status);
    }
    return rejected;
  }
  if (pathChannel) message->Channel = channel;
  if (!tokenFirst && !authorized(arrival.cfg, adapter.source, message->Channel, arrival.token)) {
    return refused(message->Channel);
  }
  message->Source = adapter.source;
  message->ReceivedAt = clock();
  return deliver(adapter, std::move(arrival), request, std::move(*message));
}

bool Server::authorized(const std::shared_ptr<const config::Config>& cfg, std::string_view source,
                        std::string_view channel, std::string_view presented) const {
  if (cfg->Ingress.AllowUnauthenticated) return true;
  if (presented.empty()) return false;
  return tokens->of(cfg)->accepts(source, channel, presented);
}

http::Reply Server::deliver(const IngressAdapter& adapter, Arrival arrival, const http::Request& request,
                            model::InboundMessage message) const {
  gateway::Delivery delivery = dispatcher.Prepare(arrival.cfg, std::move(message));
  if (delivery.local()) return answer(adapter, arrival, request, delivery, delivery.Send(request.stop));
  // The one place where a delivery that cannot be attempted now is turned away.
  std::optional<InFlight::Ticket> ticket = deliveries->enter();
  if (!ticket && delivery.retries()) {
    // Queued rather than refused; writing the outbox waits for the disk, so not here.
    return http::Reply::blocking(
        [this, &adapter, &request, arrival = std::move(arrival), delivery = std::move(delivery)] {
          return answer(adapter, arrival, request, delivery, delivery.Queue(boundReached()));
        });
  }
  if (!ticket) {
    http::Response busy = tooManyDeliveries();
    noteDelivery(arrival, request, delivery.message(), turnedAway(), busy.status, std::nullopt);
    return busy;
  }
  // Waiting for Divera holds no thread: the reply is made when the last answer comes.
  return http::Reply::later([this, &adapter, &request, arrival = std::move(arrival),
                             delivery = std::make_shared<const gateway::Delivery>(std::move(delivery)),
                             ticket = std::move(ticket)](http::Respond respond) mutable {
    const gateway::Delivery& sending = *delivery;
    sending.Start(request.stop, request.writeDeadline - limits::kDeliveryReplyMargin,
                  [this, &adapter, &request, arrival = std::move(arrival), delivery = std::move(delivery),
                   ticket = std::move(ticket),
                   respond = std::move(respond)](gateway::DispatchResult dispatched) mutable {
                    // Divera is done with it: the place is free before anything is told of the
                    // outcome (the log, the journal, the sender), and neither the request nor
                    // this server may be touched once the reply is on its way.
                    ticket.reset();
                    http::Response response =
                        answer(adapter, arrival, request, *delivery, std::move(dispatched));
                    respond(std::move(response));
                  });
  });
}

http::Response Server::answer(const IngressAdapter& adapter, const Arrival& arrival,
                              const http::Request& request, const gateway::Delivery& delivery,
                              gateway::DispatchResult dispatched) const {
  const model::InboundMessage& message = delivery.message();
  for (const std::string& line : dispatched.notices) logger.print(line);
  // Taken before the entry is recorded, so that the reply can name it.
  const std::optional<int64_t> entryId = journal.reserveEntryId();
  http::Response response;
  if (dispatched.ok()) {
    response = adapter.delivered(message, entryId, std::move(dispatched.results));
  } else if (dispatched.queued > 0) {
    logger.print("delivery queued (" + std::to_string(dispatched.queued) + "): " + dispatched.error->text());
    // Copied, as the journal keeps the results too.
    response = writeJSON(202, QueuedReply{.queued = dispatched.queued, .results = dispatched.results});
  } else if (!dispatched.matched && config::ignoresUnmatched(arrival.cfg->Ingress)) {
    // Monitoring senders retry what fails: a message meant for no rule is answered as done.
    response = writeJSON(200, IgnoredReply{});
  } else {
    const std::string& text = dispatched.error->text();
    if (dispatched.queueError) logger.print("outbox: " + dispatched.queueError->text());
    logger.print("delivery failed: " + text);
    FailedReply reply{text, std::nullopt};
    if (!dispatched.results.empty()) reply.results = std::move(dispatched.results);
    response = writeJSON(502, reply);
  }
  noteDelivery(arrival, request, message, std::move(dispatched), response.status, entryId);
  return response;
}

}  // namespace kestrune::httpserver
