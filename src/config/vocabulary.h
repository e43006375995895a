// The domain's words in one table each: where a mapping listens (its source word)
// and what it creates at Divera (its target word, with the aliases, the payload's
// outer member, the API kind and the German label the admin page shows). Validation,
// the payload builder, the admin page (through the admin API) and the tests all read
// these tables, so a new source or target kind is one row here.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace kestrune::config {

struct SourceWord {
  std::string_view word;   // as a mapping's "source" stores it
  std::string_view label;  // German, as the admin page shows it
  bool offered;            // the page's editor offers it ("" reads like "any" and is not offered)
};

inline constexpr SourceWord kSourceWords[] = {
    {"", "Beliebig", false},    {"any", "Beliebig", true},    {"ntfy", "ntfy", true},
    {"gotify", "Gotify", true}, {"webhook", "Webhook", true},
};

// What a mapping does at Divera: create a new object, or close the alarm an earlier
// message with the same key created.
enum class TargetAction { Create, Close };

struct TargetKind {
  std::string_view word;                      // the canonical target word, lower case
  std::span<const std::string_view> aliases;  // further accepted words, lower case
  std::string_view member;                    // the payload's one outer member
  std::string_view kind;                      // the object's path segment below "/api/v2/"
  std::string_view label;                     // German, as the admin page shows it
  TargetAction action = TargetAction::Create;
};

namespace detail {
inline constexpr std::string_view kAlarmAliases[] = {"alarms"};
inline constexpr std::string_view kNewsAliases[] = {"message", "mitteilung"};
inline constexpr std::string_view kEventAliases[] = {"termin"};
inline constexpr std::string_view kCloseAliases[] = {"beenden"};
}  // namespace detail

// In the order the page's editor offers them.
inline constexpr TargetKind kTargetKinds[] = {
    {"alarm", detail::kAlarmAliases, "Alarm", "alarms", "Alarmierung"},
    {"news", detail::kNewsAliases, "News", "news", "Mitteilung"},
    {"event", detail::kEventAliases, "Event", "events", "Termin"},
    {"close", detail::kCloseAliases, "Alarm", "alarms", "Alarm beenden", TargetAction::Close},
};

// Whether `word` is one of the source words, compared exactly.
constexpr bool isSourceWord(std::string_view word) {
  return std::ranges::any_of(kSourceWords, [word](const SourceWord& source) { return source.word == word; });
}

// The target kind whose word or alias equals `target` after Unicode lower-casing, or nullptr.
const TargetKind* findTargetKind(std::string_view target);

}  // namespace kestrune::config
