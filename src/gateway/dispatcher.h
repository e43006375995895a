// Where an inbound message meets the configuration: the Dispatcher delivers it
// to the Divera 24/7 API once per enabled, matching mapping, in mapping order;
// Preview shows what one mapping would send, sending nothing.
#pragma once

#include <chrono>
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

  bool ok() const { return !error.has_value(); }
  // How it went as a whole: every delivery made (dry_run when each was a dry run), every
  // matched one held back (suppressed), no mapping matched, some deliveries made before
  // the failure (partial), or none (failed).
  journal::Outcome outcome() const;
};

// One message's deliveries, fixed on one configuration snapshot when the message
// arrives: the enabled mappings that match it, in mapping order, and the Divera
// settings they are sent with. A configuration saved meanwhile applies to later
// messages.
class Delivery {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Whether Send makes no network call: the snapshot is in dry run, or nothing matches.
  bool local() const;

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
  DispatchResult Send(std::stop_token stop, Deadline deadline = Deadline::max()) const;

 private:
  friend class Dispatcher;
  Delivery(const divera::Client& divera, RuleMemory& memory, std::shared_ptr<const MappingIndex> index,
           model::InboundMessage message);

  const divera::Client* divera_;
  RuleMemory* memory_;
  std::shared_ptr<const MappingIndex> index_;  // holds the snapshot the mappings belong to
  model::InboundMessage message_;
  std::vector<const config::Mapping*> matched_;
};

class Dispatcher {
 public:
  // A dispatcher reading mappings from `store`, posting through `divera` and remembering
  // keys, caps and open alarms in `memory` (one of its own, kept in memory only, when
  // null); store and client must outlive it. It compiles each configuration's mappings
  // as the store installs it.
  static Dispatcher New(config::Store& store, const divera::Client& divera,
                        std::shared_ptr<RuleMemory> memory = nullptr);

  // The deliveries of `message` on `cfg`, a snapshot of the store; matching them costs
  // no I/O and sending them is the Delivery's business.
  Delivery Prepare(const std::shared_ptr<const config::Config>& cfg, model::InboundMessage message) const;

  // Prepare on the current snapshot, then Send: see Delivery::Send.
  DispatchResult Dispatch(std::stop_token stop, const model::InboundMessage& message) const;

 private:
  Dispatcher(config::Store& store, const divera::Client& divera, std::shared_ptr<RuleMemory> memory);

  const config::Store* store;
  const divera::Client* divera;
  std::shared_ptr<RuleMemory> memory;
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
