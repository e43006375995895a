#include "gateway/render.h"

#include <memory>
#include <utility>
#include <vector>

#include "gateway/caches.h"
#include "tmpl/template.h"

namespace kestrune::gateway {
namespace {

constexpr tmpl::Options kTemplateOptions{.missingKeyZero = true, .htmlEscape = false};

tmpl::Value scalar(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return v.get_bool();
    // A sender's numbers are doubles, however the document came to hold them.
    case boost::json::kind::int64:
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string_view(v.get_string());
    default:
      return nullptr;
  }
}

// Converts without recursion, since a sender's document may nest as deep as the
// JSON reader allows: each open array or object is a frame that collects its
// converted children.
tmpl::Value fromJSON(const json::Object& root) {
  struct Frame {
    const json::Value* array = nullptr;    // or
    const json::Object* object = nullptr;  // the container being converted
    size_t next = 0;
    tmpl::Value::List list{};
    tmpl::Value::Map map{};
    std::string key{};  // the object member being converted

    size_t size() const { return array ? array->get_array().size() : object->size(); }
    void add(tmpl::Value v) {
      if (array) {
        list.push_back(std::move(v));
      } else {
        map.insert_or_assign(std::move(key), std::move(v));
      }
    }
    tmpl::Value finish() { return array ? tmpl::Value(std::move(list)) : tmpl::Value(std::move(map)); }
  };

  std::vector<Frame> stack;
  stack.push_back(Frame{.object = &root});
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.size()) {
      tmpl::Value done = top.finish();
      stack.pop_back();
      if (stack.empty()) return done;
      stack.back().add(std::move(done));
      continue;
    }
    const json::Value* child;
    if (top.array) {
      child = &top.array->get_array()[top.next];
    } else {
      const auto& member = top.object->begin()[top.next];
      top.key = member.key();
      child = &member.value();
    }
    ++top.next;
    if (child->is_array()) {
      stack.push_back(Frame{.array = child});
    } else if (child->is_object()) {
      stack.push_back(Frame{.object = &child->get_object()});
    } else {
      top.add(scalar(*child));
    }
  }
}

}  // namespace

tmpl::Value templateData(const model::InboundMessage& message) {
  tmpl::Value::List tags(message.Tags.begin(), message.Tags.end());
  return tmpl::Value::record("model.InboundMessage", {
                                                         {"Source", message.Source},
                                                         {"Channel", message.Channel},
                                                         {"Title", message.Title},
                                                         {"Message", message.Message},
                                                         {"Address", message.Address},
                                                         {"Priority", message.Priority},
                                                         {"Tags", std::move(tags)},
                                                         {"Raw", fromJSON(message.Raw)},
                                                         {"ReceivedAt", message.ReceivedAt},
                                                     });
}

base::Result<std::string> render(std::string_view text, const tmpl::Value& data, const base::TimeZone& zone,
                                 tmpl::Budget* budget) {
  return render(parseTemplate(text), data, zone, budget);
}

ParsedTemplate parseTemplate(std::string_view text) {
  if (text.empty()) return nullptr;
  // Parse errors are kept too: the same text fails again with the same error.
  return templateCache().get(
      text, [](std::string_view t) { return tmpl::Template::parse("m", t, kTemplateOptions); });
}

base::Result<std::string> render(const ParsedTemplate& parsed, const tmpl::Value& data,
                                 const base::TimeZone& zone, tmpl::Budget* budget) {
  if (!parsed) return base::fail(parsed.error());
  if (!*parsed) return std::string();
  return (*parsed)->execute(data, tmpl::Environment{.zone = zone, .budget = budget});
}

base::Result<std::string> render(std::string_view text, const model::InboundMessage& message,
                                 const base::TimeZone& zone) {
  if (text.empty()) return std::string();
  return render(text, templateData(message), zone);
}

}  // namespace kestrune::gateway
