#include "gateway/delivery_record.h"

#include <cmath>
#include <optional>
#include <string>

#include "config/vocabulary.h"
#include "journal/limits.h"
#include "json/parse.h"

namespace kestrune::gateway {
namespace {

// At most one byte more than the journal keeps, so that it still sees the text was
// longer and cuts it at a character boundary; a reply may be megabytes long, and
// a copy of all of it per request would double what a burst of them costs.
constexpr size_t kKeptBytes = journal::limits::kMaxBodyBytes + 1;

std::string keptPart(std::string_view text) {
  return std::string(text.substr(0, kKeptBytes));
}

// The same of a text the record may take over.
std::string keptPart(std::string&& text) {
  if (text.size() > kKeptBytes) {
    text.resize(kKeptBytes);
    text.shrink_to_fit();
  }
  return std::move(text);
}

// Doubles hold every integer up to 2^53 exactly; Divera's ids stay far below it.
constexpr double kLargestExactInteger = 9'007'199'254'740'992.0;

// The id of the created object, when the reply is an object with an integral data.id.
// Longer replies are no creation's answer, and their whole tree would cost memory.
std::optional<int64_t> createdId(std::string_view reply) {
  if (reply.size() > journal::limits::kMaxBodyBytes) return std::nullopt;
  auto parsed = json::parse(reply);  // every number a double
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* data = parsed->get_object().if_contains("data");
  if (!data || !data->is_object()) return std::nullopt;
  const json::Value* id = data->get_object().if_contains("id");
  if (!id || !id->is_double()) return std::nullopt;
  const double d = id->get_double();
  if (std::abs(d) > kLargestExactInteger || d != std::trunc(d)) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The members that come from Divera's answer.
void fillAnswer(journal::Delivery& d, const divera::Result& sent, std::chrono::microseconds duration) {
  d.method = "POST";
  d.status = sent.response.StatusCode;
  d.response = keptPart(sent.response.Body);
  if (sent.error) d.error = sent.error->text();
  d.duration = duration;
  d.dryRun = sent.dryRun;
  // No reply came after every byte went out: Divera may have created the object anyway.
  d.uncertain = sent.requestSent && sent.response.StatusCode == 0 && sent.error &&
                (sent.error->kind() == base::ErrorKind::DeadlineExceeded ||
                 sent.error->kind() == base::ErrorKind::Cancelled);
}

// What every record of a request that was made holds.
journal::Delivery sentRecord(const config::Mapping& mapping, journal::DeliveryKind kind, std::string path,
                             std::string body, const divera::Result& sent,
                             std::chrono::microseconds duration) {
  journal::Delivery d;
  d.mappingId = mapping.ID;
  d.mappingName = mapping.Name;
  d.kind = kind;
  d.path = std::move(path);
  d.requestBody = keptPart(std::move(body));
  fillAnswer(d, sent, duration);
  return d;
}

}  // namespace

journal::DeliveryKind deliveryKind(std::string_view apiKind) {
  if (apiKind == "events") return journal::DeliveryKind::Event;
  if (apiKind == "news") return journal::DeliveryKind::News;
  return journal::DeliveryKind::Alarm;
}

journal::Delivery deliveryRecord(const config::Mapping& mapping, std::string_view kind, std::string body,
                                 const divera::Result& sent, std::chrono::microseconds duration) {
  journal::Delivery d =
      sentRecord(mapping, deliveryKind(kind), divera::createPath(kind), std::move(body), sent, duration);
  if (sent.ok() && !sent.dryRun) d.objectId = createdId(sent.response.Body);
  return d;
}

journal::Delivery attemptRecord(const journal::Waiting& waiting, const divera::Result& sent,
                                std::chrono::microseconds duration) {
  journal::Delivery d;
  d.mappingId = waiting.mappingId;
  d.mappingName = waiting.mappingName;
  d.kind = waiting.kind;
  d.path = waiting.path;
  d.requestBody = keptPart(waiting.body);
  fillAnswer(d, sent, duration);
  if (sent.ok() && !sent.dryRun) d.objectId = createdId(sent.response.Body);
  return d;
}

journal::Delivery closeRecord(const config::Mapping& mapping, int64_t id, std::string body,
                              const divera::Result& sent, std::chrono::microseconds duration) {
  journal::Delivery d = sentRecord(mapping, journal::DeliveryKind::Close, divera::closePath(id),
                                   std::move(body), sent, duration);
  d.objectId = id;
  return d;
}

journal::Delivery heldRecord(const config::Mapping& mapping, std::string_view reason) {
  journal::Delivery d;
  d.mappingId = mapping.ID;
  d.mappingName = mapping.Name;
  const config::TargetKind* target = config::findTargetKind(mapping.Target);
  d.kind = target && target->action == config::TargetAction::Close ? journal::DeliveryKind::Close
                                                                   : deliveryKind(target ? target->kind : "");
  d.suppressed = reason;
  return d;
}

journal::Delivery unbuiltRecord(const config::Mapping& mapping, const base::Error& error) {
  journal::Delivery d;
  d.mappingId = mapping.ID;
  d.mappingName = mapping.Name;
  const config::TargetKind* target = config::findTargetKind(mapping.Target);
  d.kind = deliveryKind(target ? target->kind : std::string_view());
  d.error = error.text();
  return d;
}

bool failedForCertain(const journal::Delivery& record) {
  return !record.error.empty() && !record.uncertain;
}

}  // namespace kestrune::gateway
