#include "http/values.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"
#include "json/parse.h"

namespace kestrune::httpserver {
namespace {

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

base::Result<model::InboundMessage> ntfyJSONMessage(const http::Request& request) {
  // ntfy clients may send more after the object (a line feed, a second message); only the
  // first value counts.
  auto value = json::parseFirst(limitedBody(request));
  if (!value || !(value->is_object() || value->is_null())) return base::fail("invalid ntfy json");
  json::Object object = value->is_object() ? std::move(value->get_object()) : json::Object();

  model::InboundMessage message;
  message.Channel = str(object, {"topic"});
  if (message.Channel.empty()) return base::fail("topic required");
  message.Title = str(object, {"title"});
  message.Message = str(object, {"message"});
  message.Priority = intval(object, "priority");
  message.Raw = std::move(object);
  return message;
}

base::Result<model::InboundMessage> ntfyTopicMessage(const http::Request& request) {
  auto body = decodeNtfy(request);
  if (!body) return base::fail(std::move(body.error()));

  model::InboundMessage message;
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
  return message;
}

base::Result<model::InboundMessage> ntfyTriggerMessage(const http::Request& request) {
  const http::Values query = request.query();
  model::InboundMessage message;
  message.Title = http::firstValue(query, "title");
  message.Message = firstNonEmpty({http::firstValue(query, "message"), "triggered"});
  message.Priority = parsePriority(http::firstValue(query, "priority"));
  message.Raw = queryObject(query);
  return message;
}

}  // namespace kestrune::httpserver
