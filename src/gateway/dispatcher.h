// Where an inbound message meets the configuration: the Dispatcher delivers it
// to the Divera 24/7 API once per enabled, matching mapping, in mapping order,
// and hands what fails for a passing reason to the outbox when retries are on;
// Preview shows what one mapping would send, sending nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.h"
#include "base/time_zone.h"
#include "config/config.h"
#include "config/store.h"
#include "divera/client.h"
#include "gateway/payload.h"
#include "gateway/rule_decision.h"
#include "gateway/rule_memory.h"
#include "journal/outbox.h"
#include "journal/records.h"
#include "model/model.h"

namespace kestrune::gateway {

class MappingIndex;
class MappingIndexCache;

// The deliveries made for one message and, when one could not be made, why.
// Both may be present: deliveries before a failure stand.
struct DispatchResult {
  std::vector<model::DeliveryResult> results;
  std::optional<base::Error> error;
  // What the journal keeps of each delivery in `results`, in the same order, and
  // last, when a payload could not be built, of that mapping's attempt.
  std::vector<journal::Delivery> deliveries;
  bool matched = false;  // some enabled mapping matched the message, its condition included
  // Lines worth one log entry each: a mapping's hourly cap held back a delivery, said once an hour.
  std::vector<std::string> notices;
  // Deliveries the outbox took to send later (the failing one and those after it);
  // `results` then holds only those Divera accepted.
  int64_t queued = 0;
  std::optional<int64_t> outboxMessage;  // the outbox's id of them, when queued
  // Why the outbox could not take them, when it was asked to; `error` stands then.
  std::optional<base::Error> queueError;

  bool ok() const { return !error.has_value(); }
  // How it went as a whole: every delivery made (dry_run when each was a dry run), every
  // matched one held back (suppressed), some queued, no mapping matched, some deliveries
  // made before the failure (partial), or none (failed).
  journal::Outcome outcome() const;
};

// Where deliveries go that failed for a passing reason. Without an outbox, or
// with divera.retry_minutes 0 or dry run, they fail as they are.
struct RetryQueue {
  journal::Outbox* outbox = nullptr;
  base::Clock clock = base::now;
  std::function<double()> jitter = [] { return 0.0; };
  std::function<void()> queued{};  // told after each message the outbox took
};

// One message's deliveries, fixed on one configuration snapshot when the message
// arrives: the enabled mappings that match it, in mapping order, and the Divera
// settings they are sent with. A configuration saved meanwhile applies to later
// messages.
class Delivery {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Takes the outcome of a delivery begun with Start; called exactly once.
  using Finished = std::move_only_function<void(DispatchResult)>;

  // Whether Send makes no network call: the snapshot is in dry run, or nothing matches.
  bool local() const;
  // Whether deliveries that fail for a passing reason go to the outbox.
  bool retries() const;

  // The message being delivered.
  const model::InboundMessage& message() const { return message_; }

  // Delivers the message through each matched mapping whose condition holds and stops
  // at the first failure: a payload, condition or key that cannot be rendered
  // ("mapping <id>: " and the cause) or a failed Divera call (its error unchanged, its
  // result included). A mapping held back (a repeat, its cap, no open alarm to close)
  // gives a suppressed result and sends nothing. With no matching mapping the error is
  // "no mapping matched source=<source> channel=<channel>", of kind not found. `stop` ends a pending Divera
  // call. No call is started at or after `deadline`, by when the results must be known, and none may run past
  // it: the error then is of kind deadline exceeded.
  // When retries() and a call fails for a passing reason, that delivery and the
  // ones after it are queued in the outbox instead (see DispatchResult::queued),
  // on disk before this returns; the error stays when the outbox cannot take them.
  DispatchResult Send(std::stop_token stop, Deadline deadline = Deadline::max()) const;

  // Send without holding a thread while Divera answers: each mapping's call starts
  // when the one before has answered, and `done` gets what Send would return, on the
  // thread the Divera client answers on (Client::start), or on this one before Start
  // returns when no call was made.
  // `done` must not block; the delivery must outlive its call.
  void Start(std::stop_token stop, Deadline deadline, Finished done) const;

  // Queues every delivery in the outbox without attempting one, for a message that
  // cannot be attempted now for the reason `why`, which becomes the result's error;
  // requires retries().
  DispatchResult Queue(base::Error why) const;

 private:
  friend class Dispatcher;
  // The mappings taken one after the other, for Send and Start alike.
  class Steps;
  struct Running;
  Delivery(const divera::Client& divera, RuleMemory& memory, const RetryQueue& retries,
           std::shared_ptr<const MappingIndex> index, model::InboundMessage message);

  // A payload that was sent, the decision it was sent on, and Divera's answer to it.
  struct Sent {
    std::string_view kind;
    const std::string& body;
    const divera::Result& answer;
    const Decision& decision;
  };
  // Records that `mapping` was held back for the reason `decision` gives.
  static void holdBack(DispatchResult& out, const config::Mapping& mapping, const Decision& decision);
  // Deliveries on their way to the outbox, with what to undo should it not take them.
  struct PendingQueue {
    journal::QueuedMessage message;
    std::optional<size_t> failedResult;  // the failed attempt's place in the results
    // The rules whose key marks stand for what is queued.
    std::vector<std::pair<const config::Mapping*, Decision>> marked{};
    int64_t deliveries = 0;
  };
  // matched_[first] (tried already when `failed`) and the mappings after it as the
  // outbox is to take them, their payloads built with `data` and `budget`; what is
  // held back or cannot be built goes into `out`. Nothing when nothing is left to queue.
  std::optional<PendingQueue> collectFrom(size_t first, const Sent* failed, const tmpl::Value& data,
                                          tmpl::Budget& budget, DispatchResult& out) const;
  // Brings the outbox's answer `id` to `pending` into `out`.
  void settleQueue(PendingQueue pending, base::Result<int64_t> id, DispatchResult& out) const;

  const divera::Client* divera_;
  RuleMemory* memory_;
  const RetryQueue* retries_;
  std::shared_ptr<const MappingIndex> index_;  // holds the snapshot the mappings belong to
  model::InboundMessage message_;
  std::vector<const config::Mapping*> matched_;
};

class Dispatcher {
 public:
  // A dispatcher reading mappings from `store`, posting through `divera` and remembering
  // keys, caps and open alarms in `memory` (one of its own, kept in memory only, when
  // null); store and client must outlive it. It compiles each configuration's mappings
  // as the store installs it. `retries` is where failed deliveries go; its outbox must
  // outlive the dispatcher.
  static Dispatcher New(config::Store& store, const divera::Client& divera,
                        std::shared_ptr<RuleMemory> memory = nullptr, RetryQueue retries = {});

  // The deliveries of `message` on `cfg`, a snapshot of the store; matching them costs
  // no I/O and sending them is the Delivery's business.
  Delivery Prepare(const std::shared_ptr<const config::Config>& cfg, model::InboundMessage message) const;

  // Prepare on the current snapshot, then Send: see Delivery::Send.
  DispatchResult Dispatch(std::stop_token stop, const model::InboundMessage& message) const;

 private:
  Dispatcher(config::Store& store, const divera::Client& divera, std::shared_ptr<RuleMemory> memory,
             RetryQueue retries);

  const config::Store* store;
  const divera::Client* divera;
  std::shared_ptr<RuleMemory> memory;
  // Behind a pointer, so that the deliveries' reference to it survives moving the dispatcher.
  std::shared_ptr<const RetryQueue> retries;
  // Compiled mappings of the newest snapshots; derived from the store, never observable.
  std::shared_ptr<MappingIndexCache> indexes;
};

// What `mapping` would send for `message`, whether or not it is enabled.
struct PreviewResult {
  bool matched = false;              // its condition included
  bool conditionFalse = false;       // everything but its condition matched
  std::optional<Payload> payload;    // when matched and built
  std::optional<base::Error> error;  // when matched but the payload could not be built
  // When matched: whether it would create, close (alarmId) or be held back (reason; for a
  // repeat or the cap, until when).
  Way way = Way::Create;
  std::optional<int64_t> alarmId;
  std::string reason;
  std::optional<base::Instant> until;
};

// Matches `mapping` against `message` and, when it matches, decides as a delivery would
// with what `memory` holds (changing nothing; a memory that knows nothing when null)
// and builds its payload with times in `zone`, which callers take from the
// configuration they preview against.
PreviewResult Preview(const config::Mapping& mapping, const model::InboundMessage& message,
                      const base::TimeZone& zone = base::TimeZone::machine(), RuleMemory* memory = nullptr);

}  // namespace kestrune::gateway
