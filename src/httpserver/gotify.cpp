/*
 * Builds an inbound message from a Gotify request, reading the decoded body's members, or the URL
 * query when the body yields none.
 */
#include "http/values.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"

namespace kestrune::httpserver {

base::Result<model::InboundMessage> gotifyMessage(const http::Request& request) {
  auto body = decodeFlexible(request);
  if (!body) return base::fail(std::move(body.error()));

  json::Object& object = body->object;
  if (object.empty()) {
    // Gotify clients that put everything in the URL send an empty body.
    const http::Values query = request.query();
    for (const std::string_view name : {"title", "message", "priority"}) {
      object[name] = http::firstValue(query, name);
    }
  }

  model::InboundMessage message;
  // Stands only for routes without a channel in the path; ingest overwrites it otherwise.
  message.Channel = firstNonEmpty({str(object, {"channel"}), "default"});
  message.Title = str(object, {"title"});
  message.Message = firstNonEmpty({str(object, {"message"}), body->text});
  message.Priority = intval(object, "priority");
  // Moved last, because the fields above are still read from the object.
  message.Raw = std::move(object);
  return message;
}

}  // namespace kestrune::httpserver
