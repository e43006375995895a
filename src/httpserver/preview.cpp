#include <string>

#include "base/time_zone.h"
#include "config/config_json.h"
#include "divera/client.h"
#include "gateway/dispatcher.h"
#include "httpserver/client_address.h"
#include "httpserver/limits.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

// A mapping as the editor holds it, not necessarily saved, and a test message.
struct PreviewRequest {
  config::Mapping Mapping;
  model::InboundMessage Message;
};

struct PreviewReply {
  bool matched = false;
  std::string kind;     // empty when not matched
  json::Value payload;  // null when not matched
  // Which way it would go: "send", "close", "suppressed", or "condition_false" where only
  // the condition keeps it from matching; empty when it does not match otherwise.
  std::string way;
  std::optional<int64_t> alarm_id;     // close: the alarm it would close
  std::string reason;                  // suppressed: why
  std::optional<base::Instant> until;  // suppressed by a repeat or the cap: when it would go again
};

struct CappedView {
  std::string mapping_id;
  base::Instant since;
  base::Instant until;
};

struct CappedReply {
  std::vector<CappedView> capped;
};

// The mapping matched but its request could not be built.
struct PreviewFailure {
  std::string error;
  bool matched = false;
};

json::Fields<PreviewRequest> recordFields(std::type_identity<PreviewRequest>) {
  static constexpr json::Field<PreviewRequest> fields[] = {
      json::field<&PreviewRequest::Mapping>("mapping"),
      json::field<&PreviewRequest::Message>("message"),
  };
  return fields;
}

json::Fields<PreviewReply> recordFields(std::type_identity<PreviewReply>) {
  static constexpr json::Field<PreviewReply> fields[] = {
      json::field<&PreviewReply::matched>("matched"),
      json::field<&PreviewReply::kind>("kind"),
      json::field<&PreviewReply::payload>("payload"),
      json::field<&PreviewReply::way>("way", json::Omit::WhenEmpty),
      json::field<&PreviewReply::alarm_id>("alarm_id", json::Omit::WhenEmpty),
      json::field<&PreviewReply::reason>("reason", json::Omit::WhenEmpty),
      json::field<&PreviewReply::until>("until", json::Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<CappedView> recordFields(std::type_identity<CappedView>) {
  static constexpr json::Field<CappedView> fields[] = {
      json::field<&CappedView::mapping_id>("mapping_id"),
      json::field<&CappedView::since>("since"),
      json::field<&CappedView::until>("until"),
  };
  return fields;
}

json::Fields<CappedReply> recordFields(std::type_identity<CappedReply>) {
  static constexpr json::Field<CappedReply> fields[] = {
      json::field<&CappedReply::capped>("capped"),
  };
  return fields;
}

std::string_view wayName(const gateway::PreviewResult& preview) {
  if (preview.conditionFalse) return "condition_false";
  if (!preview.matched) return "";
  switch (preview.way) {
    case gateway::Way::Close:
      return "close";
    case gateway::Way::Hold:
      return "suppressed";
    default:
      return "send";
  }
}

json::Fields<PreviewFailure> recordFields(std::type_identity<PreviewFailure>) {
  static constexpr json::Field<PreviewFailure> fields[] = {
      json::field<&PreviewFailure::error>("error"),
      json::field<&PreviewFailure::matched>("matched"),
  };
  return fields;
}

}  // namespace

http::Response Server::apiPreview(const http::Request& request) const {
  // A document that does not end within the limit reads as cut off.
  const std::string_view body = std::string_view(request.body).substr(0, limits::kPreviewBodyLimit);
  base::Result<PreviewRequest> parsed = json::readRecord<PreviewRequest>(body, {.firstValue = true});
  if (!parsed) return errorJSON(400, parsed.error().text());
  // Neither checked nor stored, and `Enabled` plays no part: the editor tries a draft.
  // Times read as they would in a delivery: in the configured zone, which validation
  // has checked; a zone the database lost since then falls back to the machine's.
  const base::TimeZone zone =
      base::TimeZone::named(store.snapshot()->Server.TimeZone).value_or(base::TimeZone::machine());
  gateway::PreviewResult preview = gateway::Preview(parsed->Mapping, parsed->Message, zone, &ruleMemory);
  if (preview.error) return writeJSON(400, PreviewFailure{preview.error->text(), preview.matched});
  PreviewReply reply;
  reply.matched = preview.matched;
  reply.way = wayName(preview);
  reply.alarm_id = preview.alarmId;
  reply.reason = std::move(preview.reason);
  reply.until = preview.until;
  if (preview.payload) {
    reply.kind = std::move(preview.payload->kind);
    reply.payload = std::move(preview.payload->body);
  }
  return writeJSON(200, reply);
}

http::Response Server::apiCapped(const http::Request&) const {
  CappedReply reply;
  for (gateway::CappedMapping& c : ruleMemory.capped()) {
    reply.capped.push_back({.mapping_id = std::move(c.mappingId), .since = c.since, .until = c.until});
  }
  return writeJSON(200, reply);
}

http::Response Server::testDivera(const http::Request& request) const {
  divera::Result pulled = divera.PullAll(request.stop);
  noteAdmin(journal::AdminEventKind::DiveraTest, store.snapshot()->Server.AdminUsername, client(request),
            pulled.error ? pulled.error->text() : "HTTP " + std::to_string(pulled.response.StatusCode));
  if (pulled.error) return http::Response::plainText(502, pulled.error->text());
  // The API's own answer, byte for byte, so that the administrator sees what Divera says.
  http::Response response;
  response.status = static_cast<int>(pulled.response.StatusCode);
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(pulled.response.Body);
  return response;
}

}  // namespace kestrune::httpserver
