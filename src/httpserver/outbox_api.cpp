/*
 * Answers the admin requests that list the waiting deliveries, send one at once or discard one.
 * Each handler first makes sure there is an outbox, and the two that change something then check
 * the id from the path before they touch it. A failing outbox gives 503 and an id that is not
 * waiting gives 404. After a successful change the handler wakes the worker. Replies are built
 * from local view structs, whose recordFields overloads fix the JSON names.
 */
#include <optional>
#include <string>
#include <vector>

#include "base/numbers.h"
#include "base/strings.h"
#include "gateway/outbox_worker.h"
#include "httpserver/client_address.h"
#include "httpserver/limits.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "journal/journal.h"
#include "journal/outbox.h"
#include "json/record.h"

namespace kestrune::httpserver {
namespace {

using json::field;

// The JSON shape of one delivery, kept apart from journal::Waiting so that the reply's names and
// types do not follow the journal's.
struct WaitingView {
  int64_t ID = 0;
  int64_t MessageID = 0;
  base::Instant QueuedAt;
  std::string Source;
  std::string Channel;
  std::string Title;
  std::string MappingID;
  std::string MappingName;
  std::string Kind;
  int64_t Attempts = 0;
  int64_t LastStatus = 0;
  std::string LastError;
  base::Instant NextAttemptAt;
};

// The figures above the list. RetryMinutes comes from the current configuration, the others from
// the outbox.
struct SummaryView {
  int64_t Waiting = 0;
  std::optional<base::Instant> OldestQueuedAt;
  int64_t Expired24h = 0;
  int64_t RetryMinutes = 0;
};

struct OutboxView {
  SummaryView Summary;
  std::vector<WaitingView> Deliveries;
};

// The argument carries no data: its type picks the overload, and argument-dependent lookup finds
// it because it shares the struct's namespace. The array is static so that it outlives the call
// that hands it out.
json::Fields<WaitingView> recordFields(std::type_identity<WaitingView>) {
  static constexpr json::Field<WaitingView> fields[] = {
      field<&WaitingView::ID>("id"),
      field<&WaitingView::MessageID>("message_id"),
      field<&WaitingView::QueuedAt>("queued_at"),
      field<&WaitingView::Source>("source"),
      field<&WaitingView::Channel>("channel"),
      field<&WaitingView::Title>("title"),
      field<&WaitingView::MappingID>("mapping_id"),
      field<&WaitingView::MappingName>("mapping_name"),
      field<&WaitingView::Kind>("kind"),
      field<&WaitingView::Attempts>("attempts"),
      field<&WaitingView::LastStatus>("last_status"),
      field<&WaitingView::LastError>("last_error"),
      field<&WaitingView::NextAttemptAt>("next_attempt_at"),
  };
  return fields;
}

json::Fields<SummaryView> recordFields(std::type_identity<SummaryView>) {
  static constexpr json::Field<SummaryView> fields[] = {
      field<&SummaryView::Waiting>("waiting"),
      field<&SummaryView::OldestQueuedAt>("oldest_queued_at"),
      field<&SummaryView::Expired24h>("expired_24h"),
      field<&SummaryView::RetryMinutes>("retry_minutes"),
  };
  return fields;
}

json::Fields<OutboxView> recordFields(std::type_identity<OutboxView>) {
  static constexpr json::Field<OutboxView> fields[] = {
      field<&OutboxView::Summary>("summary"),
      field<&OutboxView::Deliveries>("deliveries"),
  };
  return fields;
}

// Serialises as {"ok":true}, the whole reply to a successful send or discard.
struct Done {
  bool OK = true;
};

json::Fields<Done> recordFields(std::type_identity<Done>) {
  static constexpr json::Field<Done> fields[] = {field<&Done::OK>("ok")};
  return fields;
}

// Copies field by field; only the kind changes form, from the journal's enum to its name.
WaitingView waitingView(const journal::Waiting& w) {
  return {.ID = w.id,
          .MessageID = w.messageId,
          .QueuedAt = w.queuedAt,
          .Source = w.source,
          .Channel = w.channel,
          .Title = w.title,
          .MappingID = w.mappingId,
          .MappingName = w.mappingName,
          .Kind = std::string(journal::name(w.kind)),
          .Attempts = w.attempts,
          .LastStatus = w.lastStatus,
          .LastError = w.lastError,
          .NextAttemptAt = w.nextAttemptAt};
}

http::Response switchedOff() {
  return errorJSON(503, "Ohne Journal (journal.enabled) gibt es keine Warteschlange.");
}

http::Response unavailable(const base::Error& error) {
  return errorJSON(503, "Die Warteschlange ist nicht verfügbar: " + error.text());
}

http::Response notWaiting(int64_t id) {
  return errorJSON(404, "Keine wartende Zustellung mit der Nummer " + std::to_string(id));
}

// The JSON name "expired_24h" states this span, so the two must change together.
constexpr std::chrono::hours kExpiredWindow{24};

}  // namespace

std::vector<Route> Server::outboxRoutes() const {
  return {
      blockingRow("GET /ui/api/outbox", &Server::apiOutbox, true),
      blockingRow("POST /ui/api/outbox/{id}/send", &Server::apiOutboxSend, true),
      blockingRow("POST /ui/api/outbox/{id}/discard", &Server::apiOutboxDiscard, true),
  };
}

http::Response Server::apiOutbox(const http::Request&) const {
  if (!outbox) return switchedOff();
  const base::Instant now = clock();
  // The start of the window is now less 24 * 3600 = 86400 seconds, with the nanoseconds kept:
  // second 1000000 gives 913600.
  auto summary =
      outbox->summary({.seconds = now.seconds - kExpiredWindow.count() * 3600, .nanos = now.nanos});
  if (!summary) return unavailable(summary.error());
  // The list is requested with a limit while the summary is a call of its own, so the waiting
  // count need not equal the number of deliveries listed.
  auto waiting = outbox->waiting(limits::kMaxOutboxListed);
  if (!waiting) return unavailable(waiting.error());
  OutboxView view{.Summary = {.Waiting = summary->waiting,
                              .OldestQueuedAt = summary->oldestQueuedAt,
                              .Expired24h = summary->expiredRecently,
                              .RetryMinutes = store.snapshot()->Divera.RetryMinutes},
                  .Deliveries = {}};
  for (const journal::Waiting& w : *waiting) view.Deliveries.push_back(waitingView(w));
  return writeJSON(200, view);
}

http::Response Server::apiOutboxSend(const http::Request& request) const {
  if (!outbox) return switchedOff();
  const std::optional<int64_t> id = base::parsePositiveInt64(request.pathValue("id"));
  if (!id) return errorJSON(400, "id muss eine positive ganze Zahl sein");
  // The result has two layers: a failed result means the outbox could not do it (503), while a
  // false value inside a good one means no such delivery is waiting (404). Testing only the outer
  // layer would report success for an unknown id.
  auto made = outbox->sendNow(*id, clock());
  if (!made) return unavailable(made.error());
  if (!*made) return notWaiting(*id);
  // Comes after sendNow has succeeded, so that the worker finds the change when it looks. The
  // reply does not carry the outcome of the delivery.
  outboxWorker->wake();
  return writeJSON(200, Done{});
}

http::Response Server::apiOutboxDiscard(const http::Request& request) const {
  if (!outbox) return switchedOff();
  const std::optional<int64_t> id = base::parsePositiveInt64(request.pathValue("id"));
  if (!id) return errorJSON(400, "id muss eine positive ganze Zahl sein");
  // Finishing comes before the log line and the admin event, so a discard that failed or found
  // nothing leaves neither behind.
  auto finished = outbox->finish(*id, journal::Finish::Discarded, clock());
  if (!finished) return unavailable(finished.error());
  if (!finished->found) return notWaiting(*id);
  const std::string detail = "delivery " + std::to_string(*id);
  // The name is the configured administrator's, not one sent with the request.
  const std::string user = store.snapshot()->Server.AdminUsername;
  const Client from = client(request);
  logger.print("outbox: " + detail + " discarded user=" + base::goQuote(user) + " addr=" + from.address);
  noteAdmin(journal::AdminEventKind::OutboxDiscarded, user, from, detail);
  // Only a finish that reports a settled value adds an attempt to the journal, filed under the
  // message the delivery belonged to; otherwise the discard leaves just the log line and the admin
  // event.
  if (finished->settled) {
    journal.record(journal::Attempt{.outboxMessage = finished->messageId, .settled = finished->settled});
  }
  // The message's next delivery may go now.
  outboxWorker->wake();
  return writeJSON(200, Done{});
}

}  // namespace kestrune::httpserver
