// How a message's deliveries go to the outbox: the one that failed for a passing
// reason and those after it, or all of them when none can be attempted now, each
// with the request as it is first built.
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gateway/delivery_record.h"
#include "gateway/dispatcher.h"
#include "gateway/limits.h"
#include "gateway/mapping_index.h"
#include "gateway/outbox_worker.h"
#include "gateway/render.h"
#include "gateway/rule_decision.h"
#include "json/write.h"

namespace kestrune::gateway {
namespace {

// The delivery that `decision` of `mapping` sends, with what its rule is to learn once it is answered.
journal::QueuedDelivery queuedDelivery(const config::Mapping& mapping, std::string_view kind,
                                       const Decision& decision, std::string body) {
  const bool closes = decision.way == Way::Close;
  return {.mappingId = mapping.ID,
          .mappingName = mapping.Name,
          .kind = closes ? journal::DeliveryKind::Close : deliveryKind(kind),
          .path = closes ? divera::closePath(*decision.alarmId) : divera::createPath(kind),
          .body = std::move(body),
          .rule = {.key = decision.key,
                   .alarmId = closes ? decision.alarmId : std::nullopt,
                   .markedAt = decision.admission.at,
                   .previousMark = decision.admission.previous}};
}

}  // namespace

bool Delivery::retries() const {
  const config::DiveraConfig& settings = index_->config()->Divera;
  return retries_->outbox != nullptr && settings.RetryMinutes > 0 && !settings.DryRun;
}

DispatchResult Delivery::Queue(base::Error why) const {
  DispatchResult out;
  out.matched = !matched_.empty();
  out.error = std::move(why);
  if (matched_.empty()) return out;
  const TemplateData data(message_);
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  if (std::optional<PendingQueue> pending = collectFrom(0, nullptr, data.value(), budget, out)) {
    auto id = retries_->outbox->enqueue(pending->message);
    settleQueue(std::move(*pending), std::move(id), out);
  }
  return out;
}

std::optional<Delivery::PendingQueue> Delivery::collectFrom(size_t first, const Sent* failed,
                                                            const tmpl::Value& data, tmpl::Budget& budget,
                                                            DispatchResult& out) const {
  const base::Instant now = retries_->clock();
  std::chrono::milliseconds wait = limits::kFirstRetryDelay;
  if (failed) wait = retryDelay(1, retryAfterOf(failed->answer), retries_->jitter());
  PendingQueue pending{
      .message = {.queuedAt = now,
                  .source = message_.Source,
                  .channel = message_.Channel,
                  .title = message_.Title,
                  .nextAttemptAt = base::plus(now, failed ? wait : std::chrono::milliseconds(0))},
      .failedResult = failed ? std::optional<size_t>(out.results.size() - 1) : std::nullopt};
  std::vector<journal::QueuedDelivery>& queued = pending.message.deliveries;
  size_t next = first;
  if (failed) {
    journal::QueuedDelivery d =
        queuedDelivery(*matched_[first], failed->kind, failed->decision, failed->body);
    d.attempted = true;
    d.lastStatus = failed->answer.response.StatusCode;
    d.lastError = failed->answer.error ? failed->answer.error->text() : std::string();
    queued.push_back(std::move(d));
    ++next;
  }
  for (; next < matched_.size(); ++next) {
    const config::Mapping& mapping = *matched_[next];
    const MappingTemplates& templates = index_->templatesOf(mapping);
    // Each rule decides as it would have had it been reached now: one whose condition
    // fails is left out, one held back says so, the rest are queued as built.
    auto decision =
        decide(mapping, templates, message_, data, index_->zone(), budget, *memory_, Commit::Record);
    if (decision && decision->way == Way::Skip) continue;
    if (decision && decision->way == Way::Hold) {
      holdBack(out, mapping, *decision);
      continue;
    }
    const bool closes = decision && decision->way == Way::Close;
    std::array<unsigned char, limits::kPayloadArenaBytes> arena;
    boost::json::monotonic_resource storage(arena.data(), arena.size());
    auto payload = !decision ? base::Result<Payload>(base::fail(std::move(decision.error())))
                   : closes
                       ? buildClosePayload(templates, data, index_->zone(), budget)
                       : buildPayload(mapping, templates, message_, data, index_->zone(), budget, &storage);
    if (!payload) {
      if (decision) memory_->release(mapping.ID, decision->key, decision->admission);
      // This one would fail for good whenever it came to be sent: it is recorded
      // and left out, the ones before it are queued.
      out.deliveries.push_back(
          unbuiltRecord(mapping, base::wrap("mapping " + mapping.ID + ": ", payload.error())));
      break;
    }
    queued.push_back(queuedDelivery(mapping, payload->kind, *decision, json::write(payload->body)));
    pending.marked.emplace_back(&mapping, std::move(*decision));
  }
  if (queued.empty()) return std::nullopt;
  pending.deliveries = std::ssize(queued);
  return pending;
}

void Delivery::settleQueue(PendingQueue pending, base::Result<int64_t> id, DispatchResult& out) const {
  if (!id) {
    out.queueError = std::move(id.error());
    for (const auto& [mapping, decision] : pending.marked) {
      memory_->release(mapping->ID, decision.key, decision.admission);
    }
    return;
  }
  out.queued = pending.deliveries;
  out.outboxMessage = *id;
  // The reply lists what Divera accepted; the failed attempt stays in the journal's record.
  if (pending.failedResult) {
    out.results.erase(out.results.begin() + static_cast<std::ptrdiff_t>(*pending.failedResult));
  }
  if (retries_->queued) retries_->queued();
}

}  // namespace kestrune::gateway
