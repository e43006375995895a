#include "base/time.h"
#include "http/values.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"
#include "httpserver/ingress_token.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "json/parse.h"
#include "model/model.h"

namespace kestrune::httpserver {
namespace {

model::InboundMessage ntfyMessage(std::string_view topic) {
  model::InboundMessage message;
  message.Source = "ntfy";
  message.Channel = topic;
  return message;
}

// Every query parameter with all its values, as the "query" member of Raw.
json::Object queryObject(const http::Values& query) {
  json::Object values;
  for (const auto& [name, list] : query) {
    json::Array array;
    for (const std::string& value : list) array.emplace_back(value);
    values[name] = std::move(array);
  }
  json::Object raw;
  raw["query"] = std::move(values);
  return raw;
}

}  // namespace

http::Response Server::ntfyJSON(const http::Request& request) const {
  // ntfy clients may send more after the object (a line feed, a second message); only the
  // first value counts.
  auto value = json::parseFirst(limitedBody(request));
  if (!value || !(value->is_object() || value->is_null())) return errorJSON(400, "invalid ntfy json");
  json::Object object = value->is_object() ? std::move(value->get_object()) : json::Object();

  const std::string topic = str(object, {"topic"});
  if (topic.empty()) return errorJSON(400, "topic required");
  if (!authorized("ntfy", topic, request)) return unauthorized();

  model::InboundMessage message = ntfyMessage(topic);
  message.Title = str(object, {"title"});
  message.Message = str(object, {"message"});
  message.Priority = intval(object, "priority");
  message.Raw = std::move(object);
  message.ReceivedAt = base::now();
  return deliver(request, message);
}

http::Response Server::ntfyTopic(const http::Request& request) const {
  const std::string_view topic = request.pathValue("topic");
  if (!authorized("ntfy", topic, request)) return unauthorized();
  auto body = decodeNtfy(request);
  if (!body) return errorJSON(400, body.error().text());

  model::InboundMessage message = ntfyMessage(topic);
  // Headers win for the title, the body wins for the priority.
  message.Title =
      firstNonEmpty({request.header("Title"), request.header("X-Title"), str(body->object, {"title"})});
  message.Message = firstNonEmpty({str(body->object, {"message"}), body->text});
  message.Priority = intval(body->object, "priority");
  if (message.Priority == 0) {
    message.Priority =
        parsePriority(firstNonEmpty({request.header("Priority"), request.header("X-Priority")}));
  }
  message.Raw = std::move(body->object);
  message.ReceivedAt = base::now();
  return deliver(request, message);
}

http::Response Server::ntfyTrigger(const http::Request& request) const {
  const std::string_view topic = request.pathValue("topic");
  if (!authorized("ntfy", topic, request)) return unauthorized();
  const http::Values query = request.query();

  model::InboundMessage message = ntfyMessage(topic);
  message.Title = http::firstValue(query, "title");
  message.Message = firstNonEmpty({http::firstValue(query, "message"), "triggered"});
  message.Priority = parsePriority(http::firstValue(query, "priority"));
  message.Raw = queryObject(query);
  message.ReceivedAt = base::now();
  return deliver(request, message);
}

}  // namespace kestrune::httpserver
