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

// Builds each matched mapping's payload in turn, checks the deadline before each
// call and records each call's answer, stopping at the first failure.
class Delivery::Steps {
 public:
  Steps(const Delivery& delivery, Deadline deadline) : delivery_(delivery), deadline_(deadline) {
    out_.matched = !delivery.matched_.empty();
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The Divera call of the next mapping, or none when the delivery is over. Its body
  // lives in a buffer of the steps' own: it must be gone before the next call to next().
  std::optional<divera::Call> next();

  // Takes the answer to the call that next() gave last.
  void record(divera::Result sent);

  // The outcome, once next() gave none.
  DispatchResult finish() &&;

 private:
  const Delivery& delivery_;
  const Deadline deadline_;
  DispatchResult out_;
  bool over_ = false;
  size_t next_ = 0;
  std::optional<tmpl::Value> data_;  // made once, when the first mapping matches
  // One budget for all mappings: a message matching many is no licence for more memory.
  tmpl::Budget budget_{limits::kTemplateBytesPerMessage};
  // A payload lives only until it is sent or echoed, so it is built in a buffer of its own.
  std::array<unsigned char, kPayloadArenaBytes> arena_;
  boost::json::monotonic_resource storage_{arena_.data(), arena_.size()};
  // The call under way.
  const config::Mapping* mapping_ = nullptr;
  std::string kind_;
  std::string body_;  // as sent, for the record
  std::chrono::steady_clock::time_point started_;
};

std::optional<divera::Call> Delivery::Steps::next() {
  if (over_ || next_ == delivery_.matched_.size()) return std::nullopt;
  const config::Mapping& mapping = *delivery_.matched_[next_++];
  const MappingIndex& index = *delivery_.index_;
  if (!data_) data_ = templateData(delivery_.message_);
  storage_.release();
  auto payload = buildPayload(mapping, index.templatesOf(mapping), delivery_.message_, *data_, index.zone(),
                              budget_, &storage_);
  over_ = true;
  if (!payload) {
    out_.error = base::wrap("mapping " + mapping.ID + ": ", std::move(payload.error()));
    out_.deliveries.push_back(unbuiltRecord(mapping, *out_.error));
    return std::nullopt;
  }
  // A reply that comes too late for the sender must not stand for an alarm made anyway.
  if (!index.config()->Divera.DryRun && std::chrono::steady_clock::now() >= deadline_) {
    out_.error = base::Error("mapping " + mapping.ID + ": not sent, no time left to answer the sender",
                             base::ErrorKind::DeadlineExceeded);
    return std::nullopt;
  }
  over_ = false;
  mapping_ = &mapping;
  kind_ = payload->kind;
  // Written for the record before the client takes the body.
  body_ = json::write(payload->body);
  started_ = std::chrono::steady_clock::now();
  return divera::Call{.method = "POST",
                      .path = divera::createPath(kind_),
                      .body = std::move(payload->body),
                      .deadline = deadline_};
}

void Delivery::Steps::record(divera::Result sent) {
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_);
  out_.deliveries.push_back(deliveryRecord(*mapping_, kind_, body_, sent, took));
  out_.results.push_back(model::DeliveryResult{
      .MappingID = mapping_->ID,
      .MappingName = mapping_->Name,
      .Target = mapping_->Target,
      .StatusCode = sent.response.StatusCode,
      .Response = std::move(sent.response.Body),
  });
  if (sent.error) {
    out_.error = std::move(sent.error);
    over_ = true;
  }
}

DispatchResult Delivery::Steps::finish() && {
  if (!out_.error && out_.results.empty()) {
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
  return std::move(steps).finish();
}

// A delivery under way that holds no thread: each call's answer, on the client's
// thread, takes the next step.
struct Delivery::Running : std::enable_shared_from_this<Running> {
  Running(const Delivery& delivery, std::stop_token stop, Deadline deadline, Finished done)
      : delivery(delivery), steps(delivery, deadline), stop(std::move(stop)), done(std::move(done)) {}

  void advance() {
    std::optional<divera::Call> call = steps.next();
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

  const Delivery& delivery;
  Steps steps;
  const std::stop_token stop;
  Finished done;
};

void Delivery::Start(std::stop_token stop, Deadline deadline, Finished done) const {
  std::make_shared<Running>(*this, std::move(stop), deadline, std::move(done))->advance();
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
