// Rendering a mapping's templates with an inbound message as the data: the
// message as the template engine's value, and the parse-and-execute step
// with the options every stored template is rendered with.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_zone.h"
#include "gateway/caches.h"
#include "model/model.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace kestrune::gateway {

// The data templates see: a record of type "model.InboundMessage" with the
// fields Source, Channel, Title, Message, Address, Priority, Tags, Raw (numbers
// as doubles, an absent Raw as an empty map) and ReceivedAt.
tmpl::Value templateData(const model::InboundMessage& message);

// `text` parsed as the template "m" with missing map members yielding no value
// and executed with `data` (made by templateData), times shown in `zone` (.Local,
// now, date), within `budget` when one is given; empty text gives "" without
// parsing. On a parse or execution error no text is returned.
base::Result<std::string> render(std::string_view text, const tmpl::Value& data, const base::TimeZone& zone,
                                 tmpl::Budget* budget = nullptr);

// `text` parsed as render() parses it, for callers that execute it many times; the
// empty text parses to no template at all.
ParsedTemplate parseTemplate(std::string_view text);

// render() of the text that `parsed` came from.
base::Result<std::string> render(const ParsedTemplate& parsed, const tmpl::Value& data,
                                 const base::TimeZone& zone, tmpl::Budget* budget = nullptr);

// render() with templateData(message); callers rendering several templates of
// one message make the data once and use the overload above.
base::Result<std::string> render(std::string_view text, const model::InboundMessage& message,
                                 const base::TimeZone& zone = base::TimeZone::machine());

}  // namespace kestrune::gateway
