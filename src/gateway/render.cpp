/*
 * Renders template text against a message. TemplateData lays the message out as a record of named
 * fields, converting its raw JSON along the way; parseTemplate fetches the parsed form from a
 * shared cache; and execution brings the two together with a time zone and a budget. The overloads
 * that take text parse it first and then follow the same path. A parse error travels inside the
 * parsed result and surfaces only when that is rendered.
 */
#include "gateway/render.h"

#include <boost/container/small_vector.hpp>
#include <memory>
#include <utility>

#include "gateway/caches.h"
#include "tmpl/template.h"

namespace kestrune::gateway {
namespace {

// The cache below is keyed by the text alone, so templates parsed with different options must not
// share it.
constexpr tmpl::Options kTemplateOptions{.missingKeyZero = true, .htmlEscape = false};

// Texts are viewed where the message holds them.
tmpl::Value scalar(const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::bool_:
      return v.get_bool();
    // A sender's numbers are doubles, however the document came to hold them.
    case boost::json::kind::int64:
      // Whole numbers beyond 2^53 lose precision here: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return tmpl::Value::view(std::string_view(v.get_string()));
    default:
      // JSON null ends up here; arrays and objects do not, since fromJSON opens a frame for them
      // instead.
      return nullptr;
  }
}

// Converts without recursion, since a sender's document may nest as deep as the
// JSON reader allows: each open array or object is a frame that collects its
// converted children. Every container is made in `memory`.
tmpl::Value fromJSON(const json::Object& root, std::pmr::memory_resource* memory) {
  // Exactly one of `array` and `object` is set, and it decides whether `list` or `map` is filled.
  // `next` counts the children already taken, including one whose own frame is still open.
  struct Frame {
    const json::Value* array = nullptr;    // or
    const json::Object* object = nullptr;  // the container being converted
    size_t next = 0;
    tmpl::Value::List list;
    tmpl::Value::Map map;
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
  const auto frame = [memory](const json::Value* array, const json::Object* object) {
    Frame made{
        .array = array, .object = object, .list = tmpl::Value::List(memory), .map = tmpl::Value::Map(memory)};
    if (array) made.list.reserve(array->get_array().size());
    return made;
  };

  // Typical documents nest a few levels at most.
  boost::container::small_vector<Frame, 4> stack;
  stack.push_back(frame(nullptr, &root));
  // For {"a": [1, 2]} the root frame notes the key "a" and pushes a frame for the array, which
  // collects 1.0 and 2.0, is finished and popped, and goes into the root's map under "a". The root
  // is then complete and is returned. An empty container finishes on its first pass.
  for (;;) {
    // Good for one pass only: pushing or popping may invalidate the reference, so nothing may use
    // `top` after either.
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
      // Kept in the frame because a nested container is added only once its own frame is finished,
      // several passes later.
      top.key = member.key();
      child = &member.value();
    }
    ++top.next;
    if (child->is_array()) {
      stack.push_back(frame(child, nullptr));
    } else if (child->is_object()) {
      stack.push_back(frame(nullptr, &child->get_object()));
    } else {
      top.add(scalar(*child));
    }
  }
}

}  // namespace

// The finished value refers both to memory from the arena and to strings inside `message`, so this
// object and the message must outlive its use.
TemplateData::TemplateData(const model::InboundMessage& message) : arena_(buffer_.data(), buffer_.size()) {
  tmpl::Value::List tags(&arena_);
  tags.reserve(message.Tags.size());
  for (const std::string& tag : message.Tags) tags.push_back(tmpl::Value::view(tag));
  tmpl::Value::Record record{std::pmr::string("model.InboundMessage", &arena_),
                             decltype(record.fields)(&arena_)};
  // Matches the nine fields added below, so that the vector does not regrow; raise it when adding
  // another.
  record.fields.reserve(9);
  const auto field = [&record](const char* name, tmpl::Value v) {
    record.fields.emplace_back(name, std::move(v));
  };
  field("Source", tmpl::Value::view(message.Source));
  field("Channel", tmpl::Value::view(message.Channel));
  field("Title", tmpl::Value::view(message.Title));
  field("Message", tmpl::Value::view(message.Message));
  field("Address", tmpl::Value::view(message.Address));
  field("Priority", message.Priority);
  field("Tags", std::move(tags));
  field("Raw", fromJSON(message.Raw, &arena_));
  field("ReceivedAt", tmpl::Value(tmpl::Value::Time{message.ReceivedAt, {}}, &arena_));
  value_ = tmpl::Value::record(std::move(record));
}

base::Result<std::string> render(std::string_view text, const tmpl::Value& data, const base::TimeZone& zone,
                                 tmpl::Budget* budget) {
  return render(parseTemplate(text), data, zone, budget);
}

ParsedTemplate parseTemplate(std::string_view text) {
  // Null without an error stands for an empty template, which render() turns into an empty string
  // without executing anything.
  if (text.empty()) return nullptr;
  // Parse errors are kept too: the same text fails again with the same error.
  return templateCache().get(
      text, [](std::string_view t) { return tmpl::Template::parse("m", t, kTemplateOptions); });
}

base::Result<std::string> render(const ParsedTemplate& parsed, const tmpl::Value& data,
                                 const base::TimeZone& zone, tmpl::Budget* budget) {
  // The outer test asks whether parsing succeeded, the next whether there is a template at all;
  // their order matters, as a failed result holds no pointer to look at. The error is copied
  // because the parsed result is const and may be rendered again.
  if (!parsed) return base::fail(parsed.error());
  if (!*parsed) return std::string();
  return (*parsed)->execute(data, tmpl::Environment{.zone = zone, .budget = budget});
}

base::Result<std::string> render(std::string_view text, const model::InboundMessage& message,
                                 const base::TimeZone& zone) {
  // Returning early avoids converting the whole message, raw document included, for no output.
  if (text.empty()) return std::string();
  return render(text, TemplateData(message).value(), zone);
}

}  // namespace kestrune::gateway
