// The templates that decide how a mapping treats senders that repeat themselves:
// its condition (whether the mapping applies at all) and its key (what makes two
// messages the same one). Rendered with the data and budget of the message's other
// templates. Internal to gateway.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_zone.h"
#include "gateway/payload.h"
#include "model/model.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace kestrune::gateway {

// Whether the rendered condition text admits the message: with leading and trailing
// white space removed, it is neither empty nor "false" nor "0".
bool conditionHolds(std::string_view rendered);

// Whether a mapping's condition (in `templates`) admits the message whose template data
// is `data`; a mapping without a condition admits every message. Fails when the template does.
base::Result<bool> conditionAdmits(const MappingTemplates& templates, const tmpl::Value& data,
                                   const base::TimeZone& zone, tmpl::Budget& budget);

// The digest of the message's key for a mapping: its rendered key template or, when that
// renders empty, its rendered title, text and address (the message's own address when
// the template gives none) taken together. Fails when a template does.
base::Result<std::string> repeatKey(const MappingTemplates& templates, const model::InboundMessage& message,
                                    const tmpl::Value& data, const base::TimeZone& zone,
                                    tmpl::Budget& budget);

}  // namespace kestrune::gateway
