/*
 * Turns a mapping's condition into a yes or no and its key into a digest. Both render with the
 * caller's data and budget, and the first template that fails ends the work with its error.
 */
#include "gateway/rule_templates.h"

#include "base/digest.h"
#include "base/strings.h"
#include "gateway/render.h"

namespace kestrune::gateway {
namespace {

// Each part with its length before it, so that no two different triples read alike
// ("a" + "bc" is not "ab" + "c").
void appendPart(std::string& out, std::string_view part) {
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

}  // namespace

// The comparison is exact: " 0 " refuses, while "False" and "0.0" admit.
bool conditionHolds(std::string_view rendered) {
  const std::string_view text = base::trimSpace(rendered);
  return !text.empty() && text != "false" && text != "0";
}

base::Result<bool> conditionAdmits(const MappingTemplates& templates, const tmpl::Value& data,
                                   const base::TimeZone& zone, tmpl::Budget& budget) {
  // Without this an unset condition would render as "" and admit nothing. A condition that failed
  // to parse goes on to render(), which reports the error.
  if (templates.condition && *templates.condition == nullptr) return true;  // none set
  auto rendered = render(templates.condition, data, zone, &budget);
  if (!rendered) return base::fail(std::move(rendered.error()));
  return conditionHolds(*rendered);
}

base::Result<std::string> repeatKey(const MappingTemplates& templates, const model::InboundMessage& message,
                                    const tmpl::Value& data, const base::TimeZone& zone,
                                    tmpl::Budget& budget) {
  auto key = render(templates.key, data, zone, &budget);
  if (!key) return base::fail(std::move(key.error()));
  // The prefixes keep a key text from giving the same digest input as a message's parts.
  if (!key->empty()) return base::sha256Hex("key:" + *key);
  std::string parts = "message:";
  for (const ParsedTemplate* part : {&templates.title, &templates.text, &templates.address}) {
    auto rendered = render(*part, data, zone, &budget);
    if (!rendered) return base::fail(std::move(rendered.error()));
    if (part == &templates.address && rendered->empty()) *rendered = message.Address;
    // Title "Feuer", empty text and address "12" give "message:5:Feuer0:2:12".
    appendPart(parts, *rendered);
  }
  return base::sha256Hex(parts);
}

}  // namespace kestrune::gateway
