#include "gateway/dispatcher.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "config/vocabulary.h"
#include "gateway/delivery_record.h"
#include "gateway/limits.h"
#include "gateway/mapping_index.h"
#include "gateway/match.h"
#include "gateway/render.h"
#include "json/write.h"

namespace kestrune::gateway {
namespace {

// Room for a typical payload; a larger one takes more from the heap.
constexpr size_t kPayloadArenaBytes = 4096;

// Divera no longer knows the alarm, or it is closed already: nothing is left to do,
// and sending the same again would get the same answer.
bool alarmGone(const divera::Result& sent) {
  return sent.error && (sent.error->kind() == base::ErrorKind::NotFound ||
                        sent.error->kind() == base::ErrorKind::InvalidInput);
}

// A request that failed for certain: the key's mark goes back, so that the sender's
// next try is no repeat. After a time-out Divera may have acted, and the mark stays.
bool failedForCertain(const journal::Delivery& record) {
  return !record.error.empty() && !record.uncertain;
}

void hold(DispatchResult& out, const config::Mapping& mapping, const Decision& decision) {
  out.deliveries.push_back(heldRecord(mapping, decision.reason));
  out.results.push_back(model::DeliveryResult{.MappingID = mapping.ID,
                                              .MappingName = mapping.Name,
                                              .Target = mapping.Target,
                                              .Suppressed = true,
                                              .Reason = decision.reason});
  if (decision.admission.logCap) {
    out.notices.push_back("mapping " + mapping.ID + ": Limit erreicht (" +
                          std::to_string(mapping.MaxPerHour) +
                          " pro Stunde), weitere Zustellungen werden unterdrückt");
  }
}

// Brings the memory up to date with how the request went: an alarm created under a key
// is remembered, a closed one forgotten, and the key of a send that failed for certain
// unmarked. Closing an alarm that Divera no longer knows is no failure: `sent` loses its
// error and `result` says why.
void settle(RuleMemory& memory, const config::Mapping& mapping, const Decision& decision,
            std::string_view kind, const journal::Delivery& record, divera::Result& sent,
            model::DeliveryResult& result) {
  if (decision.way == Way::Close && (sent.ok() || alarmGone(sent))) {
    // A dry run closes nothing, so the alarm stays open for the real close.
    if (!sent.dryRun) memory.closed(decision.key, *decision.alarmId);
    if (sent.error) {
      result.Reason = "Alarm " + std::to_string(*decision.alarmId) + " ist bei Divera nicht mehr offen";
      sent.error.reset();
    }
  } else if (sent.ok() && record.objectId && !decision.key.empty() && kind == "alarms") {
    memory.opened(mapping, decision.key, *record.objectId);
  } else if (failedForCertain(record)) {
    memory.release(mapping, decision.key, decision.admission);
  }
}

}  // namespace

journal::Outcome DispatchResult::outcome() const {
  using journal::Outcome;
  const auto held = [](const journal::Delivery& d) { return !d.suppressed.empty(); };
  const auto made = std::ranges::count_if(deliveries, [&](const journal::Delivery& d) { return !held(d); });
  if (ok()) {
    if (!deliveries.empty() && made == 0) return Outcome::Suppressed;
    const auto dry = [&](const journal::Delivery& d) { return held(d) || d.dryRun; };
    return made > 0 && std::ranges::all_of(deliveries, dry) ? Outcome::DryRun : Outcome::Delivered;
  }
  if (!matched) return Outcome::NoMatch;
  // Only the last delivery can have failed: the dispatch stops there.
  return made > 1 ? Outcome::Partial : Outcome::Failed;
}

Dispatcher Dispatcher::New(config::Store& store, const divera::Client& divera,
                           std::shared_ptr<RuleMemory> memory) {
  return Dispatcher(store, divera, memory ? std::move(memory) : std::make_shared<RuleMemory>());
}

Dispatcher::Dispatcher(config::Store& store, const divera::Client& divera, std::shared_ptr<RuleMemory> memory)
    : store(&store),
      divera(&divera),
      memory(std::move(memory)),
      indexes(std::make_shared<MappingIndexCache>()) {
  // Compiled when installed, so that no message waits for a thousand patterns to compile.
  config::makeOnInstall<MappingIndex>(store, indexes);
}

Delivery Dispatcher::Prepare(const std::shared_ptr<const config::Config>& cfg,
                             model::InboundMessage message) const {
  return Delivery(*divera, *memory, indexes->of(cfg), std::move(message));
}

DispatchResult Dispatcher::Dispatch(std::stop_token stop, const model::InboundMessage& message) const {
  return Prepare(store->snapshot(), message).Send(std::move(stop));
}

Delivery::Delivery(const divera::Client& divera, RuleMemory& memory,
                   std::shared_ptr<const MappingIndex> index, model::InboundMessage message)
    : divera_(&divera), memory_(&memory), index_(std::move(index)), message_(std::move(message)) {
  matched_ = index_->matching(message_);
}

bool Delivery::local() const {
  return matched_.empty() || index_->config()->Divera.DryRun;
}

DispatchResult Delivery::Send(std::stop_token stop, Deadline deadline) const {
  const config::DiveraConfig& settings = index_->config()->Divera;
  DispatchResult out;
  std::optional<tmpl::Value> data;  // made once, when the first mapping matches
  // One budget for all mappings: a message matching many is no licence for more memory.
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  for (const config::Mapping* mapping : matched_) {
    if (!data) data = templateData(message_);
    const MappingTemplates& templates = index_->templatesOf(*mapping);
    const auto fail = [&](base::Error error) {
      out.error = base::wrap("mapping " + mapping->ID + ": ", std::move(error));
      out.deliveries.push_back(unbuiltRecord(*mapping, *out.error));
    };
    auto decision =
        decide(*mapping, templates, message_, *data, index_->zone(), budget, *memory_, Commit::Record);
    if (!decision) {
      // Its other criteria matched: a condition that cannot be rendered is the mapping's failure.
      out.matched = true;
      fail(std::move(decision.error()));
      return out;
    }
    if (decision->way == Way::Skip) continue;
    out.matched = true;
    if (decision->way == Way::Hold) {
      hold(out, *mapping, *decision);
      continue;
    }
    const bool closes = decision->way == Way::Close;
    // A payload lives only until it is sent or echoed, so it is built in a buffer of its own.
    std::array<unsigned char, kPayloadArenaBytes> arena;
    boost::json::monotonic_resource storage(arena.data(), arena.size());
    auto payload = closes
                       ? buildClosePayload(templates, *data, index_->zone(), budget)
                       : buildPayload(*mapping, templates, message_, *data, index_->zone(), budget, &storage);
    if (!payload) {
      memory_->release(*mapping, decision->key, decision->admission);
      fail(std::move(payload.error()));
      return out;
    }
    // A reply that comes too late for the sender must not stand for an alarm made anyway.
    if (!settings.DryRun && std::chrono::steady_clock::now() >= deadline) {
      memory_->release(*mapping, decision->key, decision->admission);
      out.error = base::Error("mapping " + mapping->ID + ": not sent, no time left to answer the sender",
                              base::ErrorKind::DeadlineExceeded);
      return out;
    }
    // Written for the record before the client takes the body.
    const std::string body = json::write(payload->body);
    const auto started = std::chrono::steady_clock::now();
    divera::Result sent =
        closes ? divera_->Close(stop, settings, *decision->alarmId, std::move(payload->body), deadline)
               : divera_->Create(stop, settings, payload->kind, std::move(payload->body), deadline);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    journal::Delivery record = closes ? closeRecord(*mapping, *decision->alarmId, body, sent, took)
                                      : deliveryRecord(*mapping, payload->kind, body, sent, took);
    model::DeliveryResult result{
        .MappingID = mapping->ID,
        .MappingName = mapping->Name,
        .Target = mapping->Target,
        .StatusCode = sent.response.StatusCode,
        .Response = std::move(sent.response.Body),
    };
    settle(*memory_, *mapping, *decision, payload->kind, record, sent, result);
    out.deliveries.push_back(std::move(record));
    out.results.push_back(std::move(result));
    if (sent.error) {
      out.error = std::move(sent.error);
      return out;
    }
  }
  if (!out.matched) {
    out.error = base::Error("no mapping matched source=" + message_.Source + " channel=" + message_.Channel,
                            base::ErrorKind::NotFound);
  }
  return out;
}

PreviewResult Preview(const config::Mapping& mapping, const model::InboundMessage& message,
                      const base::TimeZone& zone, RuleMemory* memory) {
  PreviewResult out;
  if (!matches(mapping, message)) return out;
  RuleMemory knowsNothing;
  const MappingTemplates templates = parseTemplates(mapping);
  const tmpl::Value data = templateData(message);
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  auto decision =
      decide(mapping, templates, message, data, zone, budget, memory ? *memory : knowsNothing, Commit::Peek);
  if (!decision) {
    out.matched = true;
    out.error = std::move(decision.error());
    return out;
  }
  if (decision->way == Way::Skip) {
    out.conditionFalse = true;
    return out;
  }
  out.matched = true;
  out.way = decision->way;
  out.alarmId = decision->alarmId;
  out.reason = decision->reason;
  if (decision->hold == Hold::Repeated || decision->hold == Hold::Capped)
    out.until = decision->admission.until;
  // What it sends when it goes, shown also while it is held back.
  const config::TargetKind* target = config::findTargetKind(mapping.Target);
  auto payload = target && target->action == config::TargetAction::Close
                     ? buildClosePayload(templates, data, zone, budget)
                     : buildPayload(mapping, templates, message, data, zone, budget, {});
  if (payload) {
    out.payload = std::move(*payload);
  } else {
    out.error = std::move(payload.error());
  }
  return out;
}

}  // namespace kestrune::gateway
