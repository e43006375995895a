// Whether a mapping applies to an inbound message: its source, minimum
// priority and the three patterns on channel, title and message text.
#pragma once

#include "config/config.h"
#include "model/model.h"

namespace kestrune::gateway {

// True when `mapping`'s source, minimum priority and non-empty patterns (RE2,
// searched unanchored in their own field) all admit `message`; a pattern that
// does not compile admits nothing. `Enabled` is not consulted.
bool matches(const config::Mapping& mapping, const model::InboundMessage& message);

}  // namespace kestrune::gateway
