// The request body that the Divera 24/7 API receives for one mapping and one
// message, and the kind of object it creates there.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time_zone.h"
#include "config/config.h"
#include "gateway/caches.h"
#include "json/value.h"
#include "model/model.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace kestrune::gateway {

struct Payload {
  json::Value body;  // an object with one member, "Alarm", "Event" or "News"
  std::string kind;  // "alarms", "events" or "news"
};

// A mapping's templates, parsed once for many messages.
struct MappingTemplates {
  ParsedTemplate title, text, address, condition, key, foreignId;
};

// The templates of `mapping`, parsed.
MappingTemplates parseTemplates(const config::Mapping& mapping);

// Renders the mapping's title, text and address templates with times in `zone`
// within a budget of limits::kTemplateBytesPerMessage, for alarms and events its
// Einsatznummer (foreign_id) when that renders to text, adds the delivery switches
// and recipients, lets `Extra` override any member and wraps the result for the
// mapping's target. Fails with the first template error (resource exhausted when
// the budget ran out), or with "unsupported target %q" (invalid input) for a target
// that names no Divera object.
base::Result<Payload> buildPayload(const config::Mapping& mapping, const model::InboundMessage& message,
                                   const base::TimeZone& zone = base::TimeZone::machine());

// The same with the message's template data already made (templateData) and a budget
// that the caller shares among all mappings of the message.
base::Result<Payload> buildPayload(const config::Mapping& mapping, const model::InboundMessage& message,
                                   const tmpl::Value& data, const base::TimeZone& zone, tmpl::Budget& budget);

// The same with the mapping's templates parsed already, the body held in `storage`
// (which must outlive it) for callers that keep it only briefly.
base::Result<Payload> buildPayload(const config::Mapping& mapping, const MappingTemplates& templates,
                                   const model::InboundMessage& message, const tmpl::Value& data,
                                   const base::TimeZone& zone, tmpl::Budget& budget,
                                   const boost::json::storage_ptr& storage);

// The body that closes an alarm, with the mapping's rendered text template as the
// closing report; kind "alarms". Fails with the template's error.
base::Result<Payload> buildClosePayload(const MappingTemplates& templates, const tmpl::Value& data,
                                        const base::TimeZone& zone, tmpl::Budget& budget);

}  // namespace kestrune::gateway
