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

// Brings the memory up to date with how the request went. Closing an alarm that Divera
// no longer knows is no failure: `sent` loses its error and `result` says why.
void settle(RuleMemory& memory, const config::Mapping& mapping, const Decision& decision,
            const journal::Delivery& record, divera::Result& sent, model::DeliveryResult& result) {
  if (!settle(memory, mapping.ID, decision, record, sent)) return;
  result.Reason = "Alarm " + std::to_string(*decision.alarmId) + " ist bei Divera nicht mehr offen";
  sent.error.reset();
}

}  // namespace

void Delivery::holdBack(DispatchResult& out, const config::Mapping& mapping, const Decision& decision) {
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

journal::Outcome DispatchResult::outcome() const {
  using journal::Outcome;
  const auto held = [](const journal::Delivery& d) { return !d.suppressed.empty(); };
  const auto made = std::ranges::count_if(deliveries, [&](const journal::Delivery& d) { return !held(d); });
  if (ok()) {
    if (!deliveries.empty() && made == 0) return Outcome::Suppressed;
    const auto dry = [&](const journal::Delivery& d) { return held(d) || d.dryRun; };
    return made > 0 && std::ranges::all_of(deliveries, dry) ? Outcome::DryRun : Outcome::Delivered;
  }
  if (queued > 0) return Outcome::Queued;
  if (!matched) return Outcome::NoMatch;
  // Only the last delivery can have failed: the dispatch stops there.
  return made > 1 ? Outcome::Partial : Outcome::Failed;
}

Dispatcher Dispatcher::New(config::Store& store, const divera::Client& divera,
                           std::shared_ptr<RuleMemory> memory, RetryQueue retries) {
  return Dispatcher(store, divera, memory ? std::move(memory) : std::make_shared<RuleMemory>(),
                    std::move(retries));
}

Dispatcher::Dispatcher(config::Store& store, const divera::Client& divera, std::shared_ptr<RuleMemory> memory,
                       RetryQueue retries)
    : store(&store),
      divera(&divera),
      memory(std::move(memory)),
      retries(std::make_shared<const RetryQueue>(std::move(retries))),
      indexes(std::make_shared<MappingIndexCache>()) {
  // Compiled when installed, so that no message waits for a thousand patterns to compile.
  config::makeOnInstall<MappingIndex>(store, indexes);
}

Delivery Dispatcher::Prepare(const std::shared_ptr<const config::Config>& cfg,
                             model::InboundMessage message) const {
  return Delivery(*divera, *memory, *retries, indexes->of(cfg), std::move(message));
}

DispatchResult Dispatcher::Dispatch(std::stop_token stop, const model::InboundMessage& message) const {
  return Prepare(store->snapshot(), message).Send(std::move(stop));
}

Delivery::Delivery(const divera::Client& divera, RuleMemory& memory, const RetryQueue& retries,
                   std::shared_ptr<const MappingIndex> index, model::InboundMessage message)
    : divera_(&divera),
      memory_(&memory),
      retries_(&retries),
      index_(std::move(index)),
      message_(std::move(message)) {
  matched_ = index_->matching(message_);
}

bool Delivery::local() const {
  return matched_.empty() || index_->config()->Divera.DryRun;
}

// Decides, builds and checks each matched mapping in turn, hands out the Divera call
// of each one that sends, and records each call's answer, stopping at the first failure.
class Delivery::Steps {
 public:
  Steps(const Delivery& delivery, Deadline deadline) : delivery_(delivery), deadline_(deadline) {}
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The Divera call of the next mapping that sends, or none when the delivery is over.
  // Its body lives in a buffer of the steps' own: it must be gone before the next call to next().
  std::optional<divera::Call> next();

  // Takes the answer to the call that next() gave last.
  void record(divera::Result sent);

  // What is to go to the outbox, once next() gave none; the outbox's answer goes to queued().
  std::optional<PendingQueue> takePending() { return std::exchange(pending_, std::nullopt); }
  void queued(PendingQueue pending, base::Result<int64_t> id) {
    delivery_.settleQueue(std::move(pending), std::move(id), out_);
  }

  // The outcome, once next() gave none and nothing is pending for the outbox.
  DispatchResult finish() &&;

 private:
  // Ends the delivery with `error` as the failure of `mapping`, whose payload was never sent.
  void fail(const config::Mapping& mapping, base::Error error);

  const Delivery& delivery_;
  const Deadline deadline_;
  DispatchResult out_;
  bool over_ = false;
  size_t next_ = 0;
  std::optional<TemplateData> data_;  // made once, when the first mapping matches
  // One budget for all mappings: a message matching many is no licence for more memory.
  tmpl::Budget budget_{limits::kTemplateBytesPerMessage};
  // A payload lives only until it is sent or echoed, so it is built in a buffer of its own.
  std::array<unsigned char, limits::kPayloadArenaBytes> arena_;
  boost::json::monotonic_resource storage_{arena_.data(), arena_.size()};
  // The call under way.
  const config::Mapping* mapping_ = nullptr;
  Decision decision_;
  std::string kind_;
  std::string body_;  // as sent, for the record
  std::chrono::steady_clock::time_point started_;
  std::optional<PendingQueue> pending_;
};

void Delivery::Steps::fail(const config::Mapping& mapping, base::Error error) {
  out_.error = base::wrap("mapping " + mapping.ID + ": ", std::move(error));
  out_.deliveries.push_back(unbuiltRecord(mapping, *out_.error));
  over_ = true;
}

std::optional<divera::Call> Delivery::Steps::next() {
  const MappingIndex& index = *delivery_.index_;
  RuleMemory& memory = *delivery_.memory_;
  while (!over_ && next_ < delivery_.matched_.size()) {
    const config::Mapping& mapping = *delivery_.matched_[next_++];
    if (!data_) data_.emplace(delivery_.message_);
    const MappingTemplates& templates = index.templatesOf(mapping);
    auto decision = decide(mapping, templates, delivery_.message_, data_->value(), index.zone(), budget_,
                           memory, Commit::Record);
    if (!decision) {
      // Its other criteria matched: a condition that cannot be rendered is the mapping's failure.
      out_.matched = true;
      fail(mapping, std::move(decision.error()));
      return std::nullopt;
    }
    if (decision->way == Way::Skip) continue;
    out_.matched = true;
    if (decision->way == Way::Hold) {
      holdBack(out_, mapping, *decision);
      continue;
    }
    const bool closes = decision->way == Way::Close;
    storage_.release();
    auto payload = closes ? buildClosePayload(templates, data_->value(), index.zone(), budget_)
                          : buildPayload(mapping, templates, delivery_.message_, data_->value(), index.zone(),
                                         budget_, &storage_);
    if (!payload) {
      memory.release(mapping.ID, decision->key, decision->admission);
      fail(mapping, std::move(payload.error()));
      return std::nullopt;
    }
    // A reply that comes too late for the sender must not stand for an alarm made anyway.
    if (!index.config()->Divera.DryRun && std::chrono::steady_clock::now() >= deadline_) {
      memory.release(mapping.ID, decision->key, decision->admission);
      out_.error = base::Error("mapping " + mapping.ID + ": not sent, no time left to answer the sender",
                               base::ErrorKind::DeadlineExceeded);
      over_ = true;
      if (delivery_.retries())
        pending_ = delivery_.collectFrom(next_ - 1, nullptr, data_->value(), budget_, out_);
      return std::nullopt;
    }
    mapping_ = &mapping;
    decision_ = std::move(*decision);
    kind_ = payload->kind;
    // Written once: the record keeps the text, and the client sends or echoes it as it is.
    body_ = json::write(payload->body);
    started_ = std::chrono::steady_clock::now();
    return divera::Call{.method = "POST",
                        .path = closes ? divera::closePath(*decision_.alarmId) : divera::createPath(kind_),
                        .body = body_,
                        .deadline = deadline_};
  }
  return std::nullopt;
}

void Delivery::Steps::record(divera::Result sent) {
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
  // A delivery going to the outbox keeps its key's mark: it is still to be sent.
  const bool retrying = delivery_.retries() && divera::transient(sent);
  // The record takes the body, unless the outbox is to have it as well.
  std::string body = retrying && sent.error ? body_ : std::move(body_);
  journal::Delivery record = decision_.way == Way::Close
                                 ? closeRecord(*mapping_, *decision_.alarmId, std::move(body), sent, took)
                                 : deliveryRecord(*mapping_, kind_, std::move(body), sent, took);
  model::DeliveryResult result{
      .MappingID = mapping_->ID,
      .MappingName = mapping_->Name,
      .Target = mapping_->Target,
      .StatusCode = sent.response.StatusCode,
      .Response = std::move(sent.response.Body),
  };
  if (!retrying) settle(*delivery_.memory_, *mapping_, decision_, record, sent, result);
  const bool certain = failedForCertain(record);
  out_.deliveries.push_back(std::move(record));
  out_.results.push_back(std::move(result));
  if (sent.error) {
    if (retrying) {
      const Sent failed{kind_, body_, sent, decision_};
      pending_ = delivery_.collectFrom(next_ - 1, &failed, data_->value(), budget_, out_);
      // Should the outbox not take it, the memory learns of the failure after all.
      if (pending_ && certain) pending_->marked.emplace_back(mapping_, decision_);
    }
    out_.error = std::move(sent.error);
    over_ = true;
  }
}

DispatchResult Delivery::Steps::finish() && {
  if (!out_.error && !out_.matched) {
    out_.error = base::Error(
        "no mapping matched source=" + delivery_.message_.Source + " channel=" + delivery_.message_.Channel,
        base::ErrorKind::NotFound);
  }
  return std::move(out_);
}

DispatchResult Delivery::Send(std::stop_token stop, Deadline deadline) const {
  const config::DiveraConfig& settings = index_->config()->Divera;
  Steps steps(*this, deadline);
  while (std::optional<divera::Call> call = steps.next()) {
    steps.record(divera_->Request(stop, settings, std::move(*call)));
  }
  if (std::optional<PendingQueue> pending = steps.takePending()) {
    auto id = retries_->outbox->enqueue(pending->message);
    steps.queued(std::move(*pending), std::move(id));
  }
  return std::move(steps).finish();
}

// A delivery under way that holds no thread: each call's answer, on the client's
// thread, takes the next step.
struct Delivery::Running : std::enable_shared_from_this<Running> {
  Running(const Delivery& delivery, std::stop_token stop, Deadline deadline, Finished done)
      : delivery(delivery), steps(delivery, deadline), stop(std::move(stop)), done(std::move(done)) {}

  void advance() {
    std::optional<divera::Call> call = steps.next();
    if (!call && queue()) return;
    if (!call) {
      Finished finished = std::move(done);
      return finished(std::move(steps).finish());
    }
    // Nothing here is touched after the call has started: its answer may come at once.
    delivery.divera_->start(stop, delivery.index_->config()->Divera, std::move(*call),
                            [self = shared_from_this()](divera::Result sent) {
                              self->steps.record(std::move(sent));
                              self->advance();
                            });
  }

  // Hands what is pending to the outbox, whose own thread then ends the delivery,
  // so that waiting for the disk holds up no Divera call; false when nothing is pending.
  bool queue() {
    std::optional<PendingQueue> pending = steps.takePending();
    if (!pending) return false;
    journal::QueuedMessage message = std::move(pending->message);
    delivery.retries_->outbox->enqueueThen(
        std::move(message),
        [self = shared_from_this(), pending = std::move(*pending)](base::Result<int64_t> id) mutable {
          self->steps.queued(std::move(pending), std::move(id));
          self->advance();
        });
    return true;
  }

  const Delivery& delivery;
  Steps steps;
  const std::stop_token stop;
  Finished done;
};

void Delivery::Start(std::stop_token stop, Deadline deadline, Finished done) const {
  std::make_shared<Running>(*this, std::move(stop), deadline, std::move(done))->advance();
}

PreviewResult Preview(const config::Mapping& mapping, const model::InboundMessage& message,
                      const base::TimeZone& zone, RuleMemory* memory) {
  PreviewResult out;
  if (!matches(mapping, message)) return out;
  RuleMemory knowsNothing;
  const MappingTemplates templates = parseTemplates(mapping);
  const TemplateData data(message);
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  auto decision = decide(mapping, templates, message, data.value(), zone, budget,
                         memory ? *memory : knowsNothing, Commit::Peek);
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
                     ? buildClosePayload(templates, data.value(), zone, budget)
                     : buildPayload(mapping, templates, message, data.value(), zone, budget, {});
  if (payload) {
    out.payload = std::move(*payload);
  } else {
    out.error = std::move(payload.error());
  }
  return out;
}

}  // namespace kestrune::gateway
