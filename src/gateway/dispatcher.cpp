#include "gateway/dispatcher.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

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

}  // namespace

journal::Outcome DispatchResult::outcome() const {
  using journal::Outcome;
  const auto dry = [](const journal::Delivery& d) { return d.dryRun; };
  if (ok()) {
    return !deliveries.empty() && std::ranges::all_of(deliveries, dry) ? Outcome::DryRun : Outcome::Delivered;
  }
  if (!matched) return Outcome::NoMatch;
  // Only the last delivery can have failed: the dispatch stops there.
  return deliveries.size() > 1 ? Outcome::Partial : Outcome::Failed;
}

Dispatcher Dispatcher::New(config::Store& store, const divera::Client& divera) {
  return Dispatcher(store, divera);
}

Dispatcher::Dispatcher(config::Store& store, const divera::Client& divera)
    : store(&store), divera(&divera), indexes(std::make_shared<MappingIndexCache>()) {
  // Compiled when installed, so that no message waits for a thousand patterns to compile.
  config::makeOnInstall<MappingIndex>(store, indexes);
}

Delivery Dispatcher::Prepare(const std::shared_ptr<const config::Config>& cfg,
                             model::InboundMessage message) const {
  return Delivery(*divera, indexes->of(cfg), std::move(message));
}

DispatchResult Dispatcher::Dispatch(std::stop_token stop, const model::InboundMessage& message) const {
  return Prepare(store->snapshot(), message).Send(std::move(stop));
}

Delivery::Delivery(const divera::Client& divera, std::shared_ptr<const MappingIndex> index,
                   model::InboundMessage message)
    : divera_(&divera), index_(std::move(index)), message_(std::move(message)) {
  matched_ = index_->matching(message_);
}

bool Delivery::local() const {
  return matched_.empty() || index_->config()->Divera.DryRun;
}

DispatchResult Delivery::Send(std::stop_token stop, Deadline deadline) const {
  const config::DiveraConfig& settings = index_->config()->Divera;
  DispatchResult out;
  std::optional<tmpl::Value> data;  // made once, when the first mapping matches
  out.matched = !matched_.empty();
  // One budget for all mappings: a message matching many is no licence for more memory.
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  for (const config::Mapping* mapping : matched_) {
    if (!data) data = templateData(message_);
    // A payload lives only until it is sent or echoed, so it is built in a buffer of its own.
    std::array<unsigned char, kPayloadArenaBytes> arena;
    boost::json::monotonic_resource storage(arena.data(), arena.size());
    auto payload = buildPayload(*mapping, index_->templatesOf(*mapping), message_, *data, index_->zone(),
                                budget, &storage);
    if (!payload) {
      out.error = base::wrap("mapping " + mapping->ID + ": ", std::move(payload.error()));
      out.deliveries.push_back(unbuiltRecord(*mapping, *out.error));
      return out;
    }
    // A reply that comes too late for the sender must not stand for an alarm made anyway.
    if (!settings.DryRun && std::chrono::steady_clock::now() >= deadline) {
      out.error = base::Error("mapping " + mapping->ID + ": not sent, no time left to answer the sender",
                              base::ErrorKind::DeadlineExceeded);
      return out;
    }
    // Written for the record before the client takes the body.
    const std::string body = json::write(payload->body);
    const auto started = std::chrono::steady_clock::now();
    divera::Result sent = divera_->Create(stop, settings, payload->kind, std::move(payload->body), deadline);
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    out.deliveries.push_back(deliveryRecord(*mapping, payload->kind, body, sent, took));
    out.results.push_back(model::DeliveryResult{
        .MappingID = mapping->ID,
        .MappingName = mapping->Name,
        .Target = mapping->Target,
        .StatusCode = sent.response.StatusCode,
        .Response = std::move(sent.response.Body),
    });
    if (sent.error) {
      out.error = std::move(sent.error);
      return out;
    }
  }
  if (out.results.empty()) {
    out.error = base::Error("no mapping matched source=" + message_.Source + " channel=" + message_.Channel,
                            base::ErrorKind::NotFound);
  }
  return out;
}

PreviewResult Preview(const config::Mapping& mapping, const model::InboundMessage& message,
                      const base::TimeZone& zone) {
  PreviewResult out;
  if (!matches(mapping, message)) return out;
  out.matched = true;
  auto payload = buildPayload(mapping, message, zone);
  if (payload) {
    out.payload = std::move(*payload);
  } else {
    out.error = std::move(payload.error());
  }
  return out;
}

}  // namespace kestrune::gateway
