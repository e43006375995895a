#include "http/header_text.h"
#include "http/values.h"
#include "httpserver/ingress_adapters.h"
#include "httpserver/ingress_body.h"
#include "httpserver/ingress_members.h"
#include "httpserver/ntfy_dialect.h"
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

// The fields that ntfy reads from the headers under any of their names, failing them
// from the query.
struct OutsideFields {
  std::string title;
  std::string message;
  int64_t priority = 0;
  std::vector<std::string> tags;
};

std::string headerOrQuery(const http::Request& request, const http::Values& query, NtfyAliases aliases) {
  if (const std::string_view header = firstHeader(request.headers, aliases); !header.empty()) {
    return http::decodeHeaderText(header);
  }
  return std::string(firstQueryValue(query, aliases));
}

OutsideFields outsideFields(const http::Request& request, const http::Values& query) {
  return OutsideFields{
      .title = headerOrQuery(request, query, kNtfyTitleAliases),
      .message = headerOrQuery(request, query, kNtfyMessageAliases),
      .priority = parseNtfyPriority(headerOrQuery(request, query, kNtfyPriorityAliases)),
      .tags = splitTags(headerOrQuery(request, query, kNtfyTagsAliases)),
  };
}

// The "priority" member: a word or a number, written as text or as a JSON number.
int64_t priorityMember(const json::Object& object) {
  const json::Value* value = object.if_contains("priority");
  if (value && value->is_string()) return parseNtfyPriority(value->get_string());
  return intval(object, "priority");
}

// The "tags" member: ntfy's list of texts (other elements are passed over), or one
// comma-separated text as the header carries it.
std::vector<std::string> tagsMember(const json::Object& object) {
  const json::Value* value = object.if_contains("tags");
  if (value && value->is_string()) return splitTags(value->get_string());
  std::vector<std::string> tags;
  if (!value || !value->is_array()) return tags;
  for (const json::Value& tag : value->get_array()) {
    if (tag.is_string() && !tag.get_string().empty()) tags.emplace_back(tag.get_string());
  }
  return tags;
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
  // ntfy reads its headers and query here too but lets the object win; apprise, for one,
  // sends the priority and the tags as headers only.
  OutsideFields outside = outsideFields(request, request.query());
  message.Title = firstNonEmpty({str(object, {"title"}), outside.title});
  message.Message = firstNonEmpty({str(object, {"message"}), outside.message});
  message.Priority = priorityMember(object);
  if (message.Priority == 0) message.Priority = outside.priority;
  message.Tags = tagsMember(object);
  if (message.Tags.empty()) message.Tags = std::move(outside.tags);
  message.Raw = std::move(object);
  return message;
}

base::Result<model::InboundMessage> ntfyTopicMessage(const http::Request& request) {
  auto body = decodeNtfy(request);
  if (!body) return base::fail(std::move(body.error()));
  OutsideFields outside = outsideFields(request, request.query());

  model::InboundMessage message;
  // Headers and query win for the title, message and tags; the body wins for the priority.
  message.Title = firstNonEmpty({outside.title, str(body->object, {"title"})});
  message.Message = firstNonEmpty({outside.message, str(body->object, {"message"}), body->text});
  message.Priority = priorityMember(body->object);
  if (message.Priority == 0) message.Priority = outside.priority;
  message.Tags = outside.tags.empty() ? tagsMember(body->object) : std::move(outside.tags);
  message.Raw = std::move(body->object);
  return message;
}

base::Result<model::InboundMessage> ntfyTriggerMessage(const http::Request& request) {
  const http::Values query = request.query();
  OutsideFields outside = outsideFields(request, query);
  model::InboundMessage message;
  message.Title = std::move(outside.title);
  message.Message = firstNonEmpty({outside.message, "triggered"});
  message.Priority = outside.priority;
  message.Tags = std::move(outside.tags);
  message.Raw = queryObject(query);
  return message;
}

}  // namespace kestrune::httpserver
