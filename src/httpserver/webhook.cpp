#include "base/time.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "model/model.h"

namespace kestrune::httpserver {

http::Response Server::webhook(const http::Request& request) const {
  const std::string_view channel = request.pathValue("channel");
  // The token comes first, so that a stranger learns nothing about what the body should be.
  if (!authorized("webhook", channel, request)) return unauthorized();
  auto body = decodeFlexible(request);
  if (!body) return errorJSON(400, body.error().text());

  model::InboundMessage message;
  message.Source = "webhook";
  message.Channel = channel;
  message.Title = str(body->object, {"title", "subject"});
  message.Message = firstNonEmpty({str(body->object, {"message", "text", "body"}), body->text});
  message.Address = str(body->object, {"address", "location"});
  message.Priority = intval(body->object, "priority");
  message.Raw = std::move(body->object);
  message.ReceivedAt = base::now();
  return deliver(request, message);
}

}  // namespace kestrune::httpserver
