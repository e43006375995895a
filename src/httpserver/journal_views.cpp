/*
 * Turns journal pages, single entries and statistics into JSON in two steps: the journal's objects
 * are copied into plain view structs, and json::writeRecord writes those by tables that tie each
 * member to its key. The entries of a page and an entry of its own take the same path through
 * entryView and deliveryView, so they differ only in what the journal filled in. The functions
 * share no mutable state and need no order of calls. A new output field takes a view member, a
 * line in its recordFields table and a copy in the conversion.
 */
#include "httpserver/journal_views.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "json/record.h"

namespace kestrune::httpserver {
namespace {

using json::field;
using json::Omit;

// The members stand in the order in which deliveryView names them, since designated initialisers
// must follow the declaration order; moving one here means moving it there as well.
struct DeliveryView {
  std::string MappingID;
  std::string MappingName;
  std::string Kind;
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  // Optional, so that a delivery without an object differs from one whose id is 0.
  std::optional<int64_t> ObjectID;
  std::string Error;
  double DurationMs = 0;
  bool DryRun = false;
  bool Uncertain = false;
  std::string Suppressed;   // why no request was made; left out when one was
  std::string RequestBody;  // only in an entry of its own
  std::string Response;
};

struct EntryView {
  int64_t ID = 0;
  base::Instant ReceivedAt;
  std::string Source;
  std::string Channel;
  std::string Title;
  std::string Message;
  std::string Address;
  int64_t Priority = 0;
  std::string SenderAddress;
  int64_t BodySize = 0;
  std::string Outcome;
  int64_t ReplyStatus = 0;
  double DurationMs = 0;
  std::vector<DeliveryView> Deliveries;
  std::string Raw;  // only in an entry of its own
  bool RawTruncated = false;
};

struct PageView {
  std::vector<EntryView> Entries;
  // Empty when the journal gives no further position; the key then stays and holds null.
  std::optional<int64_t> NextBefore;
};

struct RefusedView {
  std::string Source;
  std::string Channel;
  int64_t Count = 0;
  std::string LastAddress;
  base::Instant LastAt;
};

struct StatsView {
  std::string Journal;
  // Keyed by the outcome's name, not its enum value, because the keys of a JSON object are text.
  std::map<std::string, int64_t> Last24h;
  std::map<std::string, int64_t> Last7d;
  std::vector<RefusedView> Refused;
  int64_t Dropped = 0;
  int64_t DatabaseBytes = 0;
};

// The type_identity argument carries no data and only selects the overload for this view. The
// table is static, so what is returned can refer to it after the call. The last three keys go away
// when their text is empty; the others carry no such rule.
json::Fields<DeliveryView> recordFields(std::type_identity<DeliveryView>) {
  static constexpr json::Field<DeliveryView> fields[] = {
      field<&DeliveryView::MappingID>("mapping_id"),
      field<&DeliveryView::MappingName>("mapping_name"),
      field<&DeliveryView::Kind>("kind"),
      field<&DeliveryView::Method>("method"),
      field<&DeliveryView::Path>("path"),
      field<&DeliveryView::Status>("status"),
      field<&DeliveryView::ObjectID>("object_id"),
      field<&DeliveryView::Error>("error"),
      field<&DeliveryView::DurationMs>("duration_ms"),
      field<&DeliveryView::DryRun>("dry_run"),
      field<&DeliveryView::Uncertain>("uncertain"),
      field<&DeliveryView::Suppressed>("suppressed", Omit::WhenEmpty),
      field<&DeliveryView::RequestBody>("request_body", Omit::WhenEmpty),
      field<&DeliveryView::Response>("response", Omit::WhenEmpty),
  };
  return fields;
}

// Whether "raw" appears depends on the text alone, not on which function writes the entry: an
// entry with an empty raw text lacks the key even when it is written on its own.
json::Fields<EntryView> recordFields(std::type_identity<EntryView>) {
  static constexpr json::Field<EntryView> fields[] = {
      field<&EntryView::ID>("id"),
      field<&EntryView::ReceivedAt>("received_at"),
      field<&EntryView::Source>("source"),
      field<&EntryView::Channel>("channel"),
      field<&EntryView::Title>("title"),
      field<&EntryView::Message>("message"),
      field<&EntryView::Address>("address"),
      field<&EntryView::Priority>("priority"),
      field<&EntryView::SenderAddress>("sender_address"),
      field<&EntryView::BodySize>("body_size"),
      field<&EntryView::Outcome>("outcome"),
      field<&EntryView::ReplyStatus>("reply_status"),
      field<&EntryView::DurationMs>("duration_ms"),
      field<&EntryView::Deliveries>("deliveries"),
      field<&EntryView::Raw>("raw", Omit::WhenEmpty),
      field<&EntryView::RawTruncated>("raw_truncated", Omit::WhenEmpty),
  };
  return fields;
}

json::Fields<PageView> recordFields(std::type_identity<PageView>) {
  static constexpr json::Field<PageView> fields[] = {
      field<&PageView::Entries>("entries"),
      field<&PageView::NextBefore>("next_before"),
  };
  return fields;
}

json::Fields<RefusedView> recordFields(std::type_identity<RefusedView>) {
  static constexpr json::Field<RefusedView> fields[] = {
      field<&RefusedView::Source>("source"),  field<&RefusedView::Channel>("channel"),
      field<&RefusedView::Count>("count"),    field<&RefusedView::LastAddress>("last_address"),
      field<&RefusedView::LastAt>("last_at"),
  };
  return fields;
}

json::Fields<StatsView> recordFields(std::type_identity<StatsView>) {
  static constexpr json::Field<StatsView> fields[] = {
      field<&StatsView::Journal>("journal"), field<&StatsView::Last24h>("last_24h"),
      field<&StatsView::Last7d>("last_7d"),  field<&StatsView::Refused>("refused"),
      field<&StatsView::Dropped>("dropped"), field<&StatsView::DatabaseBytes>("database_bytes"),
  };
  return fields;
}

// Dividing by 1000.0 keeps the fraction: 1500 µs become 1.5 and 250 µs become 0.25, where whole
// milliseconds would give 1 and 0.
double millis(std::chrono::microseconds d) {
  return static_cast<double>(d.count()) / 1000.0;
}

// The view owns copies of the texts, so it stays valid without the delivery it was made from.
DeliveryView deliveryView(const journal::Delivery& d) {
  return {.MappingID = d.mappingId,
          .MappingName = d.mappingName,
          .Kind = std::string(journal::name(d.kind)),
          .Method = d.method,
          .Path = d.path,
          .Status = d.status,
          .ObjectID = d.objectId,
          .Error = d.error,
          .DurationMs = millis(d.duration),
          .DryRun = d.dryRun,
          .Uncertain = d.uncertain,
          .Suppressed = d.suppressed,
          .RequestBody = d.requestBody,
          .Response = d.response};
}

// Copies the raw text and the delivery bodies whenever they are there. A list without bodies
// therefore needs entries whose bodies are already empty; nothing is cut here.
EntryView entryView(const journal::StoredEntry& stored) {
  const journal::Entry& e = stored.entry;
  EntryView view{.ID = stored.id,
                 .ReceivedAt = e.receivedAt,
                 .Source = e.source,
                 .Channel = e.channel,
                 .Title = e.title,
                 .Message = e.message,
                 .Address = e.address,
                 .Priority = e.priority,
                 .SenderAddress = e.senderAddress,
                 .BodySize = e.bodySize,
                 .Outcome = std::string(journal::name(e.outcome)),
                 .ReplyStatus = e.replyStatus,
                 .DurationMs = millis(e.duration),
                 .Deliveries = {},
                 .Raw = e.raw.text,
                 .RawTruncated = e.raw.truncated};
  // Deliveries keep the order in which the entry holds them.
  for (const journal::Delivery& d : e.deliveries) view.Deliveries.push_back(deliveryView(d));
  return view;
}

// An outcome absent from `counts` gets no key rather than a zero. Names must differ between
// outcomes, since a second one of the same name would replace the first count, not add to it.
std::map<std::string, int64_t> byName(const std::map<journal::Outcome, int64_t>& counts) {
  std::map<std::string, int64_t> out;
  for (const auto& [outcome, count] : counts) out[std::string(journal::name(outcome))] = count;
  return out;
}

}  // namespace

// Keeps the order of the page's entries and passes its next position through unchanged; a page
// without entries gives an empty list.
std::string pageJSON(const journal::Page& page) {
  PageView view{.Entries = {}, .NextBefore = page.nextBefore};
  for (const journal::StoredEntry& stored : page.entries) view.Entries.push_back(entryView(stored));
  return json::writeRecord(view);
}

std::string entryJSON(const journal::StoredEntry& stored) {
  return json::writeRecord(entryView(stored));
}

std::string statsJSON(const journal::Stats& stats, std::string status) {
  StatsView view{.Journal = std::move(status),
                 .Last24h = byName(stats.last24h),
                 .Last7d = byName(stats.last7d),
                 .Refused = {},
                 .Dropped = static_cast<int64_t>(stats.dropped),
                 .DatabaseBytes = stats.databaseBytes};
  // One row for each refused sender, in the order given; rows are not merged or sorted here.
  for (const journal::RefusedSender& r : stats.refused) {
    view.Refused.push_back({.Source = r.source,
                            .Channel = r.channel,
                            .Count = r.count,
                            .LastAddress = r.lastAddress,
                            .LastAt = r.lastAt});
  }
  return json::writeRecord(view);
}

}  // namespace kestrune::httpserver
