/*
 * Ties members of the two records to their JSON keys and marks the ones left out when empty; the
 * std::type_identity argument carries no data and only picks the overload for a record type.
 */
#include "model/model.h"

namespace kestrune::model {

json::Fields<InboundMessage> recordFields(std::type_identity<InboundMessage>) {
  static constexpr json::Field<InboundMessage> fields[] = {
      json::field<&InboundMessage::Source>("source"),
      json::field<&InboundMessage::Channel>("channel"),
      json::field<&InboundMessage::Title>("title"),
      json::field<&InboundMessage::Message>("message"),
      json::field<&InboundMessage::Address>("address", json::Omit::WhenEmpty),
      json::field<&InboundMessage::Priority>("priority", json::Omit::WhenEmpty),
      json::field<&InboundMessage::Tags>("tags", json::Omit::WhenEmpty),
      json::field<&InboundMessage::Raw>("raw", json::Omit::WhenEmpty),
      json::field<&InboundMessage::ReceivedAt>("received_at"),
  };
  return fields;
}

// status_code is not among the keys left out when empty, so a delivery that got no HTTP answer
// still shows 0 there, while a false suppressed or an empty reason leaves no key at all.
json::Fields<DeliveryResult> recordFields(std::type_identity<DeliveryResult>) {
  static constexpr json::Field<DeliveryResult> fields[] = {
      json::field<&DeliveryResult::MappingID>("mapping_id"),
      json::field<&DeliveryResult::MappingName>("mapping_name"),
      json::field<&DeliveryResult::Target>("target"),
      json::field<&DeliveryResult::StatusCode>("status_code"),
      json::field<&DeliveryResult::Response>("response", json::Omit::WhenEmpty),
      json::field<&DeliveryResult::Suppressed>("suppressed", json::Omit::WhenEmpty),
      json::field<&DeliveryResult::Reason>("reason", json::Omit::WhenEmpty),
  };
  return fields;
}

}  // namespace kestrune::model
