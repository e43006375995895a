// The template parser and executor fed any text, rendered against a message
// whose Raw member is the JSON object after the first NUL byte, made into the
// templates' data as the gateway makes it. The first byte picks the options.
// Parsing and rendering end with text or an error, within the engine's bounds
// on output, steps and nesting.
#include "fuzz/fuzz_support.h"
#include "gateway/render.h"
#include "json/parse.h"
#include "tmpl/template.h"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tmpl::Options options{.missingKeyZero = (data[0] & 1) != 0, .htmlEscape = (data[0] & 2) != 0};
  const auto [text, rawText] = fuzz::splitAtNul(fuzz::asText(data + 1, size - 1));
  model::InboundMessage message{.Source = "ntfy",
                                .Channel = "alarm",
                                .Title = "Brand <b>",
                                .Message = "B3 Wohnhaus & \"Keller\"",
                                .Priority = 4,
                                .Tags = {"a", "b"},
                                .ReceivedAt = {.seconds = 1714586645, .nanos = 123000000}};
  if (auto raw = json::parse(rawText); raw && raw->is_object()) message.Raw = std::move(raw->get_object());
  const gateway::TemplateData templateData(message);
  const tmpl::Value& dot = templateData.value();
  const auto parsed = tmpl::Template::parse("m", text, options);
  if (!parsed) {
    fuzz::require(parsed.error().text().starts_with("template: m:"), "a parse error without its place");
    return 0;
  }
  const auto out = (*parsed)->execute(dot);
  if (!out) {
    fuzz::require(out.error().text().starts_with("template: m:"), "an execution error without its place");
  }
  return 0;
}
