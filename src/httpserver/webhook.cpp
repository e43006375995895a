/*
 * Builds an inbound message from a webhook request's body, looking for each text under several
 * member names and falling back to the body's plain text for the message.
 */
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"

namespace kestrune::httpserver {

base::Result<model::InboundMessage> webhookMessage(const http::Request& request) {
  auto body = decodeFlexible(request);
  if (!body) return base::fail(std::move(body.error()));

  model::InboundMessage message;
  message.Title = str(body->object, {"title", "subject"});
  message.Message = firstNonEmpty({str(body->object, {"message", "text", "body"}), body->text});
  message.Address = str(body->object, {"address", "location"});
  message.Priority = intval(body->object, "priority");
  // Moved last, because the lookups above still read the object.
  message.Raw = std::move(body->object);
  return message;
}

}  // namespace kestrune::httpserver
