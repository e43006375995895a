// What the journal keeps of one mapping's delivery: the Divera request made for it
// with its reply, status and duration, or why no request could be made. Only the
// dispatcher makes these; the journal stores them as they are.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "divera/client.h"
#include "journal/outbox.h"
#include "journal/records.h"

namespace kestrune::gateway {

// The journal's kind of an object the API creates under `apiKind` ("alarms", "events", "news").
journal::DeliveryKind deliveryKind(std::string_view apiKind);

// The record of `sent`, Divera's answer to creating an object of `kind` ("alarms",
// "events" or "news") with the JSON text `body` for `mapping`, which took `duration`.
journal::Delivery deliveryRecord(const config::Mapping& mapping, std::string_view kind, std::string body,
                                 const divera::Result& sent, std::chrono::microseconds duration);

// The record of one more attempt at `waiting`, a delivery of the outbox, answered by `sent`.
journal::Delivery attemptRecord(const journal::Waiting& waiting, const divera::Result& sent,
                                std::chrono::microseconds duration);

// The record of closing alarm `id` with the JSON text `body` for `mapping`.
journal::Delivery closeRecord(const config::Mapping& mapping, int64_t id, std::string body,
                              const divera::Result& sent, std::chrono::microseconds duration);

// The record of a matched delivery that was held back for `reason`.
journal::Delivery heldRecord(const config::Mapping& mapping, std::string_view reason);

// The record of a delivery that never reached Divera because its payload could not be built.
journal::Delivery unbuiltRecord(const config::Mapping& mapping, const base::Error& error);

// Whether the request of `record` failed for certain: after a time-out Divera may have acted.
bool failedForCertain(const journal::Delivery& record);

}  // namespace kestrune::gateway
