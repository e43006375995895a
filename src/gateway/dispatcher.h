// Where an inbound message meets the configuration: the Dispatcher delivers it
// to the Divera 24/7 API once per enabled, matching mapping, in mapping order;
// Preview shows what one mapping would send, sending nothing.
#pragma once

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
#include "journal/records.h"
#include "model/model.h"

namespace kestrune::gateway {

class MappingIndexCache;

// The deliveries made for one message and, when one could not be made, why.
// Both may be present: deliveries before a failure stand.
struct DispatchResult {
  std::vector<model::DeliveryResult> results;
  std::optional<base::Error> error;
  // What the journal keeps of each delivery in `results`, in the same order, and
  // last, when a payload could not be built, of that mapping's attempt.
  std::vector<journal::Delivery> deliveries;
  bool matched = false;  // some enabled mapping matched the message

  bool ok() const { return !error.has_value(); }
  // How it went as a whole: every delivery made (dry_run when each was a dry run), no
  // mapping matched, some deliveries made before the failure (partial), or none (failed).
  journal::Outcome outcome() const;
};

class Dispatcher {
 public:
  // A dispatcher reading mappings from `store` and posting through `divera`;
  // both must outlive it.
  static Dispatcher New(const config::Store& store, const divera::Client& divera);

  // Delivers `message` through every enabled mapping that matches it, on one
  // snapshot of the configuration, and stops at the first failure: a payload
  // that cannot be built ("mapping <id>: " and the cause) or a failed Divera call
  // (its error unchanged, its result included). With no delivery at all the error
  // is "no mapping matched source=<source> channel=<channel>", of kind not found.
  // `stop` ends a pending Divera call.
  DispatchResult Dispatch(std::stop_token stop, const model::InboundMessage& message) const;

 private:
  Dispatcher(const config::Store& store, const divera::Client& divera);

  const config::Store* store;
  const divera::Client* divera;
  // Compiled mappings of the current snapshot; derived from the store, never observable.
  std::shared_ptr<MappingIndexCache> indexes;
};

// What `mapping` would send for `message`, whether or not it is enabled.
struct PreviewResult {
  bool matched = false;
  std::optional<Payload> payload;    // when matched and built
  std::optional<base::Error> error;  // when matched but the payload could not be built
};

// Matches `mapping` against `message` and, when it matches, builds its payload
// with times in `zone`, which callers take from the configuration they preview against.
PreviewResult Preview(const config::Mapping& mapping, const model::InboundMessage& message,
                      const base::TimeZone& zone = base::TimeZone::machine());

}  // namespace kestrune::gateway
