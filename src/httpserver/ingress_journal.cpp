// What the journal and the metrics learn of each request: the entry of a delivered
// message with its Divera requests, a body that could not be read, a refused sender,
// an administrator's action.
// Recording only queues; it never delays or changes a reply.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/dispatcher.h"
#include "httpserver/client_address.h"
#include "httpserver/ingress_token.h"
#include "httpserver/metrics.h"
#include "httpserver/server.h"
#include "journal/journal.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

std::chrono::microseconds since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

}  // namespace

http::Response Server::refuse(std::string_view source, std::string_view channel, const Client& from) const {
  metrics.countRefused(source);
  journal.record(journal::Refused{.at = clock(),
                                  .source = std::string(source),
                                  .channel = std::string(channel),
                                  .senderAddress = from.address});
  return unauthorized();
}

void Server::noteDelivery(const Arrival& arrival, const http::Request& request,
                          const model::InboundMessage& message, gateway::DispatchResult dispatched,
                          int replyStatus, std::optional<int64_t> entryId) const {
  const journal::Outcome outcome = dispatched.outcome();
  metrics.countIngress(message.Source, journal::name(outcome));
  for (const journal::Delivery& d : dispatched.deliveries) {
    // Neither a dry run's echo nor a payload that was never sent is a request to Divera.
    if (!d.dryRun && !d.method.empty()) metrics.countDivera(journal::name(d.kind), d.status, d.duration);
  }
  // A full queue would drop the entry: it is not built at all then.
  if (!journal.admits()) return;
  journal::Entry entry{
      .receivedAt = message.ReceivedAt,
      .source = message.Source,
      .channel = message.Channel,
      .title = message.Title,
      .message = message.Message,
      .address = message.Address,
      .priority = message.Priority,
      .senderAddress = arrival.from.address,
      .bodySize = static_cast<int64_t>(request.body.size()),
      // The token the request carried may also stand in the body; it is hidden wherever it is.
      .raw = journal::storedRaw(message.Raw, arrival.token),
      .outcome = outcome,
      .replyStatus = replyStatus,
      .duration = since(arrival.started),
      .deliveries = std::move(dispatched.deliveries),
      .outboxMessage = dispatched.outboxMessage,
  };
  if (entryId) {
    journal.record(journal::NumberedEntry{.id = *entryId, .entry = std::move(entry)});
  } else {
    journal.record(std::move(entry));
  }
}

void Server::noteRejected(std::string_view source, std::string_view channel, const Arrival& arrival,
                          const http::Request& request, std::string reason, int replyStatus) const {
  const journal::Outcome outcome = journal::Outcome::Rejected;
  metrics.countIngress(source, journal::name(outcome));
  if (!journal.admits()) return;
  // A body that could not be read cannot be searched for the token it may hold: none of
  // it is kept, nor a reason that quotes the token.
  if (const std::string& token = arrival.token; !token.empty() && reason.find(token) != std::string::npos) {
    reason = "[redacted]";
  }
  journal.record(journal::Entry{.receivedAt = clock(),
                                .source = std::string(source),
                                .channel = std::string(channel),
                                .message = std::move(reason),
                                .senderAddress = arrival.from.address,
                                .bodySize = static_cast<int64_t>(request.body.size()),
                                .outcome = outcome,
                                .replyStatus = replyStatus,
                                .duration = since(arrival.started)});
}

void Server::noteAdmin(journal::AdminEventKind kind, std::string_view user, const Client& from,
                       std::string detail) const {
  journal.record(journal::AdminEvent{.at = clock(),
                                     .kind = kind,
                                     .user = std::string(user),
                                     .address = from.address,
                                     .detail = std::move(detail)});
}

}  // namespace kestrune::httpserver
