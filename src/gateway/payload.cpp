/*
 * Turns a mapping and a message into a request body. The templates are rendered first, against one
 * budget; then the delivery switches and recipients fill an inner object, the mapping's extra
 * members are laid over it, and the result is wrapped under the target's member name. The shorter
 * overloads lead to the one that takes parsed templates and storage, supplying what their caller
 * left out.
 */
#include "gateway/payload.h"

#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/vocabulary.h"
#include "divera/client.h"
#include "gateway/limits.h"
#include "gateway/render.h"

namespace kestrune::gateway {
namespace {

// Members every payload has, beside those a mapping may add.
constexpr size_t kPayloadMembers = 15;

json::Array ids(const std::vector<int64_t>& list, const boost::json::storage_ptr& storage) {
  json::Array out(storage);
  out.reserve(list.size());
  for (const int64_t id : list) out.emplace_back(id);
  return out;
}

}  // namespace

MappingTemplates parseTemplates(const config::Mapping& mapping) {
  // The initialisers are positional and share one type, so a swapped pair would still compile:
  // keep them in the order of the members of MappingTemplates.
  return {parseTemplate(mapping.TitleTemplate),   parseTemplate(mapping.TextTemplate),
          parseTemplate(mapping.AddressTemplate), parseTemplate(mapping.ConditionTemplate),
          parseTemplate(mapping.KeyTemplate),     parseTemplate(mapping.ForeignIDTemplate)};
}

base::Result<Payload> buildPayload(const config::Mapping& mapping, const model::InboundMessage& message,
                                   const tmpl::Value& data, const base::TimeZone& zone,
                                   tmpl::Budget& budget) {
  // The empty storage pointer selects Boost.JSON's default memory resource, so this body depends
  // on no memory of the caller's.
  return buildPayload(mapping, parseTemplates(mapping), message, data, zone, budget, {});
}

base::Result<Payload> buildPayload(const config::Mapping& mapping, const MappingTemplates& templates,
                                   const model::InboundMessage& message, const tmpl::Value& data,
                                   const base::TimeZone& zone, tmpl::Budget& budget,
                                   const boost::json::storage_ptr& storage) {
  // The renders return at the first failure, so when several templates are broken their order here
  // decides which error is reported.
  auto title = render(templates.title, data, zone, &budget);
  if (!title) return base::fail(std::move(title.error()));
  auto text = render(templates.text, data, zone, &budget);
  if (!text) return base::fail(std::move(text.error()));
  auto address = render(templates.address, data, zone, &budget);
  if (!address) return base::fail(std::move(address.error()));
  // A missing template also renders to nothing and so falls back to the message's own address; if
  // that is empty too, the member is left out below.
  if (address->empty()) *address = message.Address;
  auto foreignId = render(templates.foreignId, data, zone, &budget);
  if (!foreignId) return base::fail(std::move(foreignId.error()));
  // Null for an unknown target, and not rejected until the end, so code in between has to test the
  // pointer before using it.
  const config::TargetKind* target = config::findTargetKind(mapping.Target);

  // The nested containers use the same storage as this one, because Boost.JSON copies instead of
  // moving between values whose memory resources differ.
  json::Object inner(storage);
  inner.reserve(kPayloadMembers + mapping.Extra.size());
  inner["title"] = std::move(*title);
  inner["text"] = std::move(*text);
  inner["notification_type"] = mapping.NotificationType;
  inner["send_push"] = mapping.SendPush;
  inner["send_sms"] = mapping.SendSMS;
  inner["send_call"] = mapping.SendCall;
  inner["send_mail"] = mapping.SendMail;
  inner["send_pager"] = mapping.SendPager;
  inner["private_mode"] = mapping.PrivateMode;
  if (!address->empty()) inner["address"] = std::move(*address);
  // News have no Einsatznummer.
  if (!foreignId->empty() && target && target->kind != "news") inner["foreign_id"] = std::move(*foreignId);

  // Routes per unit replace the plain unit list: Divera reads one or the other.
  if (!mapping.ClusterRoutes.empty()) {
    // A route for unit "12" with type 3 gives {"12": {"notification_type": 3}}, whereas the plain
    // list gives an array such as [12, 13].
    json::Object routes(storage);
    for (const auto& [unit, notificationType] : mapping.ClusterRoutes) {
      routes[unit] = json::Object({{"notification_type", notificationType}}, storage);
    }
    inner["cluster"] = std::move(routes);
  } else if (!mapping.Clusters.empty()) {
    inner["cluster"] = ids(mapping.Clusters, storage);
  }
  if (!mapping.Groups.empty()) inner["group"] = ids(mapping.Groups, storage);
  if (!mapping.Users.empty()) inner["user_cluster_relation"] = ids(mapping.Users, storage);
  if (!mapping.Vehicles.empty()) inner["vehicle"] = ids(mapping.Vehicles, storage);

  // Has to stay after the assignments above. An extra "cluster" replaces the whole object or list
  // and is not merged into it.
  for (const auto& member : mapping.Extra) inner[member.key()] = member.value();

  // The target is judged only now, so that a broken template is what gets reported.
  if (target == nullptr) {
    return base::fail("unsupported target " + base::goQuote(mapping.Target), base::ErrorKind::InvalidInput);
  }
  json::Object outer(storage);
  outer.emplace(target->member, std::move(inner));
  return Payload{.body = std::move(outer), .kind = std::string(target->kind)};
}

base::Result<Payload> buildClosePayload(const MappingTemplates& templates, const tmpl::Value& data,
                                        const base::TimeZone& zone, tmpl::Budget& budget) {
  auto report = render(templates.text, data, zone, &budget);
  if (!report) return base::fail(std::move(report.error()));
  return Payload{.body = divera::closeBody(std::move(*report)), .kind = "alarms"};
}

base::Result<Payload> buildPayload(const config::Mapping& mapping, const model::InboundMessage& message,
                                   const base::TimeZone& zone) {
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  // The temporary TemplateData lives until the end of this statement, so the value taken from it
  // stays usable throughout the build.
  return buildPayload(mapping, message, TemplateData(message).value(), zone, budget);
}

}  // namespace kestrune::gateway
