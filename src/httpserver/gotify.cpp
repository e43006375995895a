#include "base/time.h"
#include "http/values.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {

http::Response Server::gotify(const http::Request& request) const {
  // Gotify tokens belong to no channel; the channel comes from the body.
  if (!authorized("gotify", "", request)) return unauthorized();
  auto body = decodeFlexible(request);
  if (!body) return errorJSON(400, body.error().text());

  json::Object& object = body->object;
  if (object.empty()) {
    // Gotify clients that put everything in the URL send an empty body.
    const http::Values query = request.query();
    for (const std::string_view name : {"title", "message", "priority"}) {
      object[name] = http::firstValue(query, name);
    }
  }

  model::InboundMessage message;
  message.Source = "gotify";
  message.Channel = firstNonEmpty({str(object, {"channel"}), "default"});
  message.Title = str(object, {"title"});
  message.Message = firstNonEmpty({str(object, {"message"}), body->text});
  message.Priority = intval(object, "priority");
  message.Raw = std::move(object);
  message.ReceivedAt = base::now();
  return deliver(request, message);
}

}  // namespace kestrune::httpserver
