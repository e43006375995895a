// The template parser and executor fed any text, rendered against a message
// whose Raw member is the JSON text after the first NUL byte. The first byte
// picks the options. Parsing and rendering end with text or an error, within
// the engine's bounds on output, steps and nesting.
#include "fuzz/fuzz_support.h"
#include "json/parse.h"
#include "tmpl/template.h"

using namespace kestrune;

namespace {

// Deep enough for every shape a message may have; the converter recurses.
constexpr int kMaxRawDepth = 64;

tmpl::Value fromJSON(const json::Value& v, int depth) {
  if (depth > kMaxRawDepth) return {};
  switch (v.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return v.to_number<double>();
    case boost::json::kind::string:
      return std::string_view(v.get_string());
    case boost::json::kind::array: {
      tmpl::Value::List list;
      for (const json::Value& e : v.get_array()) list.push_back(fromJSON(e, depth + 1));
      return list;
    }
    case boost::json::kind::object: {
      tmpl::Value::Map map;
      for (const auto& m : v.get_object())
        map.insert_or_assign(std::string(m.key()), fromJSON(m.value(), depth + 1));
      return map;
    }
  }
  return {};
}

tmpl::Value message(tmpl::Value raw) {
  base::Instant at;
  at.seconds = 1714586645;
  at.nanos = 123000000;
  return tmpl::Value::record("model.InboundMessage", {{"Source", "ntfy"},
                                                      {"Channel", "alarm"},
                                                      {"Title", "Brand <b>"},
                                                      {"Message", "B3 Wohnhaus & \"Keller\""},
                                                      {"Address", ""},
                                                      {"Priority", 4},
                                                      {"Tags", tmpl::Value::List{"a", "b"}},
                                                      {"Raw", std::move(raw)},
                                                      {"ReceivedAt", at}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const tmpl::Options options{.missingKeyZero = (data[0] & 1) != 0, .htmlEscape = (data[0] & 2) != 0};
  const auto [text, rawText] = fuzz::splitAtNul(fuzz::asText(data + 1, size - 1));
  const auto raw = json::parse(rawText);
  const tmpl::Value dot = message(raw ? fromJSON(*raw, 0) : tmpl::Value());
  const auto parsed = tmpl::Template::parse("m", text, options);
  if (!parsed) {
    fuzz::require(parsed.error().text().starts_with("template: m:"), "a parse error without its place");
    return 0;
  }
  const auto out = (*parsed)->execute(dot);
  if (!out)
    fuzz::require(out.error().text().starts_with("template: m:"), "an execution error without its place");
  return 0;
}
