// Rendering a mapping's templates with an inbound message as the data: the
// message as the template engine's value, and the parse-and-execute step
// with the options every stored template is rendered with.
#pragma once

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time_zone.h"
#include "gateway/caches.h"
#include "gateway/limits.h"
#include "model/model.h"
#include "tmpl/template.h"
#include "tmpl/value.h"

namespace kestrune::gateway {

// The data templates see: a record of type "model.InboundMessage" with the
// fields Source, Channel, Title, Message, Address, Priority, Tags, Raw (numbers
// as doubles, an absent Raw as an empty map) and ReceivedAt. It views the
// message's texts and keeps what it builds in a buffer of its own, which a large
// Raw extends from the heap: the message must outlive it, and no value taken from
// it may outlive it.
class TemplateData {
 public:
  explicit TemplateData(const model::InboundMessage& message);
  TemplateData(const TemplateData&) = delete;
  TemplateData& operator=(const TemplateData&) = delete;

  const tmpl::Value& value() const { return value_; }

 private:
  std::array<std::byte, limits::kTemplateDataArenaBytes> buffer_;
  std::pmr::monotonic_buffer_resource arena_;
  tmpl::Value value_;  // destroyed before the arena that holds it
};

// `text` parsed as the template "m" with missing map members yielding no value
// and executed with `data` (a TemplateData's value), times shown in `zone` (.Local,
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

// render() with the message's TemplateData; callers rendering several templates of
// one message make the data once and use the overload above.
base::Result<std::string> render(std::string_view text, const model::InboundMessage& message,
                                 const base::TimeZone& zone = base::TimeZone::machine());

}  // namespace kestrune::gateway
