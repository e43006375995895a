// The records that carry one notification through the service: the inbound
// message every ingress adapter builds, and the outcome of one mapping's
// delivery, each with its JSON form. No behaviour lives here.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/time.h"
#include "json/record.h"
#include "json/value.h"

namespace kestrune::model {

// Every member has an initializer, so that adapters and tests can name only
// the fields they fill.
struct InboundMessage {
  std::string Source{};   // "webhook", "ntfy" or "gotify"
  std::string Channel{};  // topic, webhook channel or Gotify channel
  std::string Title{};
  std::string Message{};
  std::string Address{};
  int64_t Priority = 0;  // 0: the sender set none
  std::vector<std::string> Tags{};
  json::Object Raw{};          // the sender's decoded request fields; numbers are doubles
  base::Instant ReceivedAt{};  // UTC; the zero instant when unknown
  bool operator==(const InboundMessage&) const = default;
};

struct DeliveryResult {
  std::string MappingID{};
  std::string MappingName{};
  std::string Target{};     // as configured, not the Divera kind
  int64_t StatusCode = 0;   // 0 when no HTTP answer came
  std::string Response{};   // the reply body as text
  bool Suppressed = false;  // the mapping matched but sent nothing, for Reason
  std::string Reason{};     // German, for the sender's log
  bool operator==(const DeliveryResult&) const = default;
};

// JSON forms: received_at as RFC 3339 in UTC; address, priority, tags, raw,
// response, suppressed and reason are left out when empty.
json::Fields<InboundMessage> recordFields(std::type_identity<InboundMessage>);
json::Fields<DeliveryResult> recordFields(std::type_identity<DeliveryResult>);

}  // namespace kestrune::model
