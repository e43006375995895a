// The 200 reply to a delivered message in each sender's dialect: every sender gets
// "ok" and the delivery results; Gotify's and ntfy's clients also find the message
// object their own server would answer with, beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "http/response.h"
#include "model/model.h"

namespace kestrune::httpserver {

// Writes the reply to the delivered `message` with the `results` of its mappings;
// `entryId` is the message's id in the journal, absent without one.
using DeliveredReply = http::Response (*)(const model::InboundMessage& message,
                                          std::optional<int64_t> entryId,
                                          std::vector<model::DeliveryResult> results);

// {"ok":true,"results":[...]}.
http::Response plainDelivered(const model::InboundMessage& message, std::optional<int64_t> entryId,
                              std::vector<model::DeliveryResult> results);

// plainDelivered's members and Gotify's message: id (deliveredMessageID), appid (0:
// there are no Gotify applications here), message, title, priority, date (the
// receipt) and extras (the sender's "extras" object, else an empty one).
http::Response gotifyDelivered(const model::InboundMessage& message, std::optional<int64_t> entryId,
                               std::vector<model::DeliveryResult> results);

// plainDelivered's members and ntfy's message: id (deliveredMessageID, as text), time
// and expires (Unix seconds), event "message", topic, title, message, priority and
// tags, the last three left out when empty as ntfy leaves them out.
http::Response ntfyDelivered(const model::InboundMessage& message, std::optional<int64_t> entryId,
                             std::vector<model::DeliveryResult> results);

// The id a reply gives the delivered message: its journal entry's id, so that the
// sender's id finds the entry; without one a fresh random number from 1 to 2^53 - 1,
// which JavaScript clients read exactly.
int64_t deliveredMessageID(std::optional<int64_t> entryId);

}  // namespace kestrune::httpserver
