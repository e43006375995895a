#include "journal/records.h"

#include <algorithm>
#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "journal/limits.h"
#include "json/write.h"

namespace kestrune::journal {
namespace {

constexpr std::array<std::string_view, 8> kOutcomeNames = {"delivered", "dry_run",    "no_match", "failed",
                                                           "partial",   "suppressed", "rejected", "queued"};
constexpr std::array<std::string_view, 4> kDeliveryKindNames = {"alarm", "event", "news", "close"};
constexpr std::array<std::string_view, 6> kAdminEventKindNames = {
    "login_ok", "login_failed", "config_saved", "password_changed", "divera_test", "outbox_discarded"};

template <class Enum>
constexpr const auto& namesOf() {
  if constexpr (std::is_same_v<Enum, Outcome>) {
    return kOutcomeNames;
  } else if constexpr (std::is_same_v<Enum, DeliveryKind>) {
    return kDeliveryKindNames;
  } else {
    static_assert(std::is_same_v<Enum, AdminEventKind>);
    return kAdminEventKindNames;
  }
}

template <class Enum>
std::string_view nameOf(Enum value) {
  return namesOf<Enum>().at(static_cast<size_t>(value));
}

constexpr std::string_view kRedacted = "[redacted]";

// Header names whose values are credentials, in lower case.
constexpr std::array<std::string_view, 2> kSecretMembers = {"authorization", "x-gotify-key"};
// Query parameters that carry credentials: the ingress token and ntfy's auth.
constexpr std::array<std::string_view, 2> kSecretParameters = {"token", "auth"};

bool isOneOf(std::string_view name, std::span<const std::string_view> lowerNames) {
  // An ASCII name is folded as it is compared, without a copy. Another character may
  // lower-case onto ASCII (the Kelvin sign onto "k"), so such a name is lowered in full.
  if (std::ranges::all_of(name, base::isASCII)) {
    const auto sameFolded = [](char a, char b) { return base::toLowerASCII(a) == b; };
    return std::ranges::any_of(lowerNames, [&](std::string_view candidate) {
      return std::ranges::equal(name, candidate, sameFolded);
    });
  }
  return std::ranges::find(lowerNames, base::toLowerUnicode(name)) != lowerNames.end();
}

// The redaction below runs in two modes over one walk: with Apply it redacts in place
// and returns whether it changed anything; without, it changes nothing and returns
// whether it would, at the first thing it would change.
template <bool Apply, class T>
using MutableIf = std::conditional_t<Apply, T, const T>;

template <bool Apply>
bool redactQueryParameters(MutableIf<Apply, json::Object>& raw) {
  auto* query = raw.if_contains("query");
  if (!query || !query->is_object()) return false;
  bool found = false;
  for (auto& [name, values] : query->get_object()) {
    if (!isOneOf(name, kSecretParameters)) continue;
    if constexpr (!Apply) {
      return true;
    } else {
      found = true;
      if (values.is_array()) {
        for (json::Value& value : values.get_array()) value = kRedacted;
      } else {
        values = kRedacted;
      }
    }
  }
  return found;
}

// Removes secret members and hides the presented token at every depth; an explicit
// stack, because a sender chooses how deep its body nests.
template <bool Apply>
bool redactTree(MutableIf<Apply, json::Object>& raw, std::string_view presentedToken) {
  using Value = MutableIf<Apply, json::Value>;
  using Object = MutableIf<Apply, json::Object>;
  std::vector<Value*> stack;
  bool found = false;
  const auto visit = [&](Value& value) {
    if (value.is_object() || value.is_array()) {
      stack.push_back(&value);
    } else if (value.is_string() && !presentedToken.empty() &&
               std::string_view(value.get_string()).find(presentedToken) != std::string_view::npos) {
      found = true;
      if constexpr (Apply) value = kRedacted;
    }
  };
  const auto visitObject = [&](Object& object) {
    for (auto it = object.begin(); it != object.end() && (Apply || !found);) {
      if (isOneOf(it->key(), kSecretMembers)) {
        found = true;
        if constexpr (Apply) {
          it = object.erase(it);
        }
      } else {
        visit(it->value());
        ++it;
      }
    }
  };
  visitObject(raw);
  while (!stack.empty() && (Apply || !found)) {
    Value* value = stack.back();
    stack.pop_back();
    if (value->is_object()) {
      visitObject(value->get_object());
    } else {
      for (Value& element : value->get_array()) visit(element);
    }
  }
  return found;
}

void clipDelivery(Delivery& d) {
  for (std::string* field : {&d.mappingId, &d.mappingName, &d.method, &d.path, &d.error, &d.suppressed}) {
    cut(*field, limits::kMaxFieldBytes);
  }
  cut(d.requestBody, limits::kMaxBodyBytes);
  cut(d.response, limits::kMaxBodyBytes);
}

void clipEntry(Entry& entry) {
  for (std::string* field : {&entry.source, &entry.channel, &entry.address, &entry.senderAddress}) {
    cut(*field, limits::kMaxFieldBytes);
  }
  cut(entry.title, limits::kMaxTextBytes);
  cut(entry.message, limits::kMaxTextBytes);
  if (cut(entry.raw.text, limits::kMaxBodyBytes)) entry.raw.truncated = true;
  for (Delivery& d : entry.deliveries) clipDelivery(d);
}

}  // namespace

bool cut(std::string& text, size_t limit) {
  if (text.size() <= limit) return false;
  size_t end = limit;
  // Continuation bytes (10xxxxxx) belong to the character before them.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text.shrink_to_fit();  // records wait in a queue: what was cut must not stay allocated
  return true;
}

std::string_view name(Outcome outcome) {
  return nameOf(outcome);
}

std::string_view name(DeliveryKind kind) {
  return nameOf(kind);
}

std::string_view name(AdminEventKind kind) {
  return nameOf(kind);
}

template <class Enum>
std::optional<Enum> fromName(std::string_view text) {
  const auto& names = namesOf<Enum>();
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

template std::optional<Outcome> fromName<Outcome>(std::string_view);
template std::optional<DeliveryKind> fromName<DeliveryKind>(std::string_view);
template std::optional<AdminEventKind> fromName<AdminEventKind>(std::string_view);

void redactSecrets(json::Object& raw, std::string_view presentedToken) {
  redactQueryParameters<true>(raw);
  redactTree<true>(raw, presentedToken);
}

RawJSON storedRaw(const json::Object& raw, std::string_view presentedToken) {
  RawJSON stored;
  stored.text.reserve(json::kTextReserve);
  json::Writer writer(stored.text, json::Layout::Compact);
  if (!redactQueryParameters<false>(raw) && !redactTree<false>(raw, presentedToken)) {
    // Most bodies hold no secret: they are written without a copy.
    writer.value(raw);
  } else {
    // The redacted copy lives only until it is written.
    std::array<unsigned char, limits::kRedactionArenaBytes> buffer;
    boost::json::monotonic_resource arena(buffer.data(), buffer.size());
    json::Object redacted(raw, &arena);
    redactSecrets(redacted, presentedToken);
    writer.value(redacted);
  }
  stored.truncated = cut(stored.text, limits::kMaxBodyBytes);
  return stored;
}

void clip(Record& record) {
  std::visit(
      [](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Entry>) {
          clipEntry(r);
        } else if constexpr (std::is_same_v<R, NumberedEntry>) {
          clipEntry(r.entry);
        } else if constexpr (std::is_same_v<R, Refused>) {
          for (std::string* field : {&r.source, &r.channel, &r.senderAddress})
            cut(*field, limits::kMaxFieldBytes);
        } else if constexpr (std::is_same_v<R, Attempt>) {
          if (r.delivery) clipDelivery(*r.delivery);
        } else if constexpr (std::is_same_v<R, AdminEvent>) {
          for (std::string* field : {&r.user, &r.address}) cut(*field, limits::kMaxFieldBytes);
          cut(r.detail, limits::kMaxTextBytes);
        } else {
          // A key is a digest of fixed length; only the mapping id comes from outside.
          cut(r.mappingId, limits::kMaxFieldBytes);
        }
      },
      record);
}

}  // namespace kestrune::journal
