#include "journal/records.h"

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/strings.h"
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
  const std::string lower = base::toLowerUnicode(name);
  for (std::string_view candidate : lowerNames) {
    if (lower == candidate) return true;
  }
  return false;
}

void redactQueryParameters(json::Object& raw) {
  auto* query = raw.if_contains("query");
  if (!query || !query->is_object()) return;
  for (auto& [name, values] : query->get_object()) {
    if (!isOneOf(name, kSecretParameters)) continue;
    if (values.is_array()) {
      for (json::Value& value : values.get_array()) value = kRedacted;
    } else {
      values = kRedacted;
    }
  }
}

// Removes secret members and hides the presented token at every depth; an explicit
// stack, because a sender chooses how deep its body nests.
void redactTree(json::Object& raw, std::string_view presentedToken) {
  std::vector<json::Value*> stack;
  const auto visit = [&](json::Value& value) {
    if (value.is_object() || value.is_array()) {
      stack.push_back(&value);
    } else if (value.is_string() && !presentedToken.empty() &&
               std::string_view(value.get_string()).find(presentedToken) != std::string_view::npos) {
      value = kRedacted;
    }
  };
  const auto visitObject = [&](json::Object& object) {
    for (auto it = object.begin(); it != object.end();) {
      if (isOneOf(it->key(), kSecretMembers)) {
        it = object.erase(it);
      } else {
        visit(it->value());
        ++it;
      }
    }
  };
  visitObject(raw);
  while (!stack.empty()) {
    json::Value* value = stack.back();
    stack.pop_back();
    if (value->is_object()) {
      visitObject(value->get_object());
    } else {
      for (json::Value& element : value->get_array()) visit(element);
    }
  }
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
  redactQueryParameters(raw);
  redactTree(raw, presentedToken);
}

RawJSON storedRaw(const json::Object& raw, std::string_view presentedToken) {
  // The redacted copy lives only until it is written.
  std::array<unsigned char, limits::kRedactionArenaBytes> buffer;
  boost::json::monotonic_resource arena(buffer.data(), buffer.size());
  json::Value redacted(json::Object(raw, &arena));
  redactSecrets(redacted.get_object(), presentedToken);
  RawJSON stored{.text = json::write(redacted)};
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
