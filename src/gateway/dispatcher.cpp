#include "gateway/dispatcher.h"

#include <algorithm>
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

Dispatcher Dispatcher::New(const config::Store& store, const divera::Client& divera) {
  return Dispatcher(store, divera);
}

Dispatcher::Dispatcher(const config::Store& store, const divera::Client& divera)
    : store(&store), divera(&divera), indexes(std::make_shared<MappingIndexCache>()) {}

DispatchResult Dispatcher::Dispatch(std::stop_token stop, const model::InboundMessage& message) const {
  // One snapshot for the whole message: a configuration saved meanwhile applies to later messages.
  const std::shared_ptr<const MappingIndex> index = indexes->of(store->snapshot());
  DispatchResult out;
  std::optional<tmpl::Value> data;  // made once, when the first mapping matches
  // One budget for all mappings: a message matching many is no licence for more memory.
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  for (const config::Mapping* mapping : index->matching(message)) {
    out.matched = true;
    if (!data) data = templateData(message);
    auto payload = buildPayload(*mapping, message, *data, index->zone(), budget);
    if (!payload) {
      out.error = base::wrap("mapping " + mapping->ID + ": ", std::move(payload.error()));
      out.deliveries.push_back(unbuiltRecord(*mapping, *out.error));
      return out;
    }
    // Written for the record before the client takes the body.
    const std::string body = json::write(payload->body);
    const auto started = std::chrono::steady_clock::now();
    divera::Result sent = divera->Create(stop, payload->kind, std::move(payload->body));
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
    out.error = base::Error("no mapping matched source=" + message.Source + " channel=" + message.Channel,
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
