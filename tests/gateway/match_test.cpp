/*
 * Pins down when matches() lets a mapping take a message. A table pairs a change to a default
 * mapping with a message and the wanted answer, and one loop runs the rows. They cover the source,
 * the minimum priority and the channel, title and message patterns. Conditions add up: one that
 * fails is enough to reject the message.
 */
#include "gateway/match.h"

#include <gtest/gtest.h>

namespace kestrune::gateway {
namespace {

// The defaults leave what a row does not care about empty and the priority at 0, so the row shows
// only what decides it.
model::InboundMessage message(std::string source, std::string channel, std::string title = "",
                              std::string text = "", int64_t priority = 0) {
  return {.Source = std::move(source),
          .Channel = std::move(channel),
          .Title = std::move(title),
          .Message = std::move(text),
          .Priority = priority};
}

TEST(Matches, AppliesSourcePriorityAndPatternRules) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*configure)(config::Mapping&);
    model::InboundMessage message;
    bool want;
  };
  using M = config::Mapping;
  // A minimum of 0 means no threshold, so -9 passes, while a minimum of -1 is compared and turns
  // -2 away. Patterns search anywhere unless anchored: "alarm" finds "feueralarm", but "^alarm$"
  // rejects "alarm2". The title and message patterns read their own fields even when both hold the
  // same text. An invalid byte counts as one character, U+FFFD.
  const Case cases[] = {
      {"empty source admits ntfy", [](M& m) { m.Source = ""; }, message("ntfy", "x"), true},
      {"empty source admits gotify", [](M& m) { m.Source = ""; }, message("gotify", "x"), true},
      {"any admits webhook", [](M& m) { m.Source = "any"; }, message("webhook", "x"), true},
      {"any admits gotify", [](M& m) { m.Source = "any"; }, message("gotify", "x"), true},
      {"ANY is not any", [](M& m) { m.Source = "ANY"; }, message("ntfy", "x"), false},
      {"source compared exactly", [](M& m) { m.Source = "Ntfy"; }, message("ntfy", "x"), false},
      {"same source", [](M& m) { m.Source = "ntfy"; }, message("ntfy", "x"), true},
      {"other source", [](M& m) { m.Source = "ntfy"; }, message("gotify", "x"), false},
      {"priority below minimum", [](M& m) { m.MinPriority = 3; }, message("ntfy", "x", "", "", 2), false},
      {"priority at minimum", [](M& m) { m.MinPriority = 3; }, message("ntfy", "x", "", "", 3), true},
      {"minimum 0 admits 0", [](M& m) { m.MinPriority = 0; }, message("ntfy", "x", "", "", 0), true},
      {"minimum 0 admits negative", [](M& m) { m.MinPriority = 0; }, message("ntfy", "x", "", "", -9), true},
      {"negative minimum is a threshold", [](M& m) { m.MinPriority = -1; }, message("ntfy", "x", "", "", -2),
       false},
      {"negative minimum admits 0", [](M& m) { m.MinPriority = -1; }, message("ntfy", "x", "", "", 0), true},
      {"anchored channel", [](M& m) { m.ChannelRegex = "^alarm$"; }, message("ntfy", "alarm"), true},
      {"anchored channel, longer text", [](M& m) { m.ChannelRegex = "^alarm$"; }, message("ntfy", "alarm2"),
       false},
      {"case matters", [](M& m) { m.ChannelRegex = "^alarm$"; }, message("ntfy", "Alarm"), false},
      {"case flag in the pattern", [](M& m) { m.ChannelRegex = "(?i)^alarm$"; }, message("ntfy", "Alarm"),
       true},
      {"unanchored search", [](M& m) { m.ChannelRegex = "alarm"; }, message("ntfy", "feueralarm"), true},
      {"Perl classes", [](M& m) { m.ChannelRegex = R"(^\w+-\d+$)"; }, message("ntfy", "wache-12"), true},
      {"pattern for an empty field", [](M& m) { m.ChannelRegex = "^$"; }, message("ntfy", ""), true},
      {"same pattern in title and message, both match", [](M& m) { m.TitleRegex = m.MessageRegex = "FEUER"; },
       message("ntfy", "x", "FEUER 2", "FEUER im Keller"), true},
      {"same pattern in title and message, message lacks it",
       [](M& m) { m.TitleRegex = m.MessageRegex = "FEUER"; }, message("ntfy", "x", "FEUER 2", "Rauch"),
       false},
      {"title pattern ignores channel and message", [](M& m) { m.TitleRegex = R"(^B\d$)"; },
       message("ntfy", "B1", "B3", "B2 only"), true},
      {"title pattern reads the title", [](M& m) { m.TitleRegex = R"(^B\d$)"; },
       message("ntfy", "B1", "x", "B2"), false},
      {"an invalid byte is one character", [](M& m) { m.TitleRegex = "^a.b$"; },
       message("ntfy", "x",
               "a\xff"
               "b"),
       true},
      {"an invalid byte reads as U+FFFD", [](M& m) { m.TitleRegex = R"(^\x{FFFD}$)"; },
       message("ntfy", "x", "\xff"), true},
      {"pattern that does not compile", [](M& m) { m.ChannelRegex = "("; }, message("ntfy", "("), false},
      {"message pattern that does not compile fails a matching channel",
       [](M& m) {
         // The channel alone would match, so the false result comes from the message pattern: one
         // that does not compile fails the mapping and is not skipped like an empty one.
         m.ChannelRegex = "alarm";
         m.MessageRegex = "[z-a]";
       },
       message("ntfy", "alarm", "", "anything"), false},
      {"Enabled is not consulted",
       [](M& m) {
         // Leaving disabled mappings out is up to the caller, as expected() in the index test does
         // before it calls matches().
         m.Enabled = false;
         m.Source = "ntfy";
       },
       message("ntfy", "x"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh mapping per row keeps one row's settings out of the next.
    config::Mapping mapping;
    c.configure(mapping);
    EXPECT_EQ(matches(mapping, c.message), c.want);
  }
}

}  // namespace
}  // namespace kestrune::gateway
