/*
 * Checks that looking mappings up through MappingIndex gives the same mappings, in the same order,
 * as testing them one at a time with matches(). A varied rule set goes once through the index and
 * once through a plain loop, and the two ID lists are compared per message. MappingIndexCache is
 * then checked for reusing an index within one config snapshot and making another for a second
 * one. Mapping lists that are absent or empty must give no hits.
 */
#include "gateway/mapping_index.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/match.h"

namespace kestrune::gateway {
namespace {

// An empty channel pattern or source sets no condition, so rule("any channel", "") hits whatever
// arrives.
config::Mapping rule(std::string id, std::string channel, std::string source = "", bool enabled = true) {
  config::Mapping m;
  m.ID = std::move(id);
  m.Enabled = enabled;
  m.Source = std::move(source);
  m.ChannelRegex = std::move(channel);
  m.Target = "alarm";
  return m;
}

std::shared_ptr<const config::Config> configWith(std::vector<config::Mapping> mappings) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Mappings = std::move(mappings);
  return cfg;
}

// What testing every mapping on its own gives: the reference the index must equal.
std::vector<std::string> expected(const config::Config& cfg, const model::InboundMessage& message) {
  std::vector<std::string> out;
  // The list is dereferenced unchecked, so the config passed in must have its Mappings set.
  for (const config::Mapping& m : *cfg.Mappings) {
    if (m.Enabled && matches(m, message)) out.push_back(m.ID);
  }
  return out;
}

std::vector<std::string> ids(const std::vector<const config::Mapping*>& mappings) {
  std::vector<std::string> out;
  for (const config::Mapping* m : mappings) out.push_back(m->ID);
  return out;
}

std::vector<config::Mapping> variedMappings() {
  std::vector<config::Mapping> out;
  // Many that miss, so that the channel patterns are decided together.
  for (int i = 0; i < 300; ++i)
    out.push_back(rule("unit-" + std::to_string(i), "^unit-" + std::to_string(i) + "$"));
  out.push_back(rule("anchored", "^alarm$"));
  out.push_back(rule("same pattern again", "^alarm$"));
  // Its pattern fits the channel "alarm", so it turns up in the result if Enabled is ignored.
  out.push_back(rule("disabled", "^alarm$", "", false));
  out.push_back(rule("unanchored", "alarm"));
  out.push_back(rule("case flag", "(?i)^alarm$"));
  out.push_back(rule("any channel", ""));
  out.push_back(rule("ntfy only", "alarm", "ntfy"));
  out.push_back(rule("any source", "alarm", "any"));
  // Does not compile. The last message has the channel "(", which would hit if the pattern were
  // taken as plain text.
  out.push_back(rule("broken channel", "("));
  out.push_back(rule("empty channel only", "^$"));
  out.push_back(rule("invalid byte is one character", "^a.b$"));
  // The first message, with priority 3, just reaches this minimum.
  auto priority = rule("priority 3", "alarm");
  priority.MinPriority = 3;
  out.push_back(priority);
  auto title = rule("title pattern", "alarm");
  title.TitleRegex = R"(^B\d$)";
  out.push_back(title);
  auto brokenMessage = rule("broken message pattern", "alarm");
  brokenMessage.MessageRegex = "[z-a]";
  out.push_back(brokenMessage);
  auto message = rule("message pattern only", "");
  message.MessageRegex = "FEUER";
  out.push_back(message);
  return out;
}

TEST(MappingIndex, FindsWhatTestingEachMappingFinds) {
  const auto cfg = configWith(variedMappings());
  const MappingIndex index(cfg);
  // The literal with the invalid byte is split after \xff because b is a hex digit too and would
  // be read into the escape.
  const model::InboundMessage messages[] = {
      {.Source = "ntfy", .Channel = "alarm", .Title = "B3", .Message = "FEUER im Keller", .Priority = 3},
      {.Source = "webhook", .Channel = "Alarm", .Priority = 1},
      {.Source = "gotify", .Channel = "feueralarm", .Title = "x"},
      {.Source = "ntfy", .Channel = "unit-17"},
      {.Source = "ntfy", .Channel = ""},
      {.Source = "ntfy",
       .Channel = "a\xff"
                  "b"},
      {.Source = "ntfy", .Channel = "(", .Message = "FEUER"},
  };
  for (const model::InboundMessage& message : messages) {
    SCOPED_TRACE("channel " + message.Channel + " from " + message.Source);
    const auto found = ids(index.matching(message));
    EXPECT_EQ(found, expected(*cfg, message));
    // Two empty lists would also be equal. The "any channel" rule gives each message at least one
    // hit.
    EXPECT_FALSE(found.empty());
  }
}

TEST(MappingIndexCache, SharesAnIndexPerSnapshotAndMakesANewOneForAnother) {
  // Same pattern, different IDs: an answer from the wrong snapshot shows as the wrong ID.
  const auto first = configWith({rule("a", "^alarm$")});
  const auto second = configWith({rule("b", "^alarm$")});
  MappingIndexCache cache;
  const auto index = cache.of(first);
  EXPECT_EQ(cache.of(first), index);
  const auto other = cache.of(second);
  EXPECT_NE(other, index);
  EXPECT_EQ(ids(other->matching({.Source = "ntfy", .Channel = "alarm"})), std::vector<std::string>{"b"});
  // An index in use keeps its own snapshot.
  EXPECT_EQ(ids(index->matching({.Source = "ntfy", .Channel = "alarm"})), std::vector<std::string>{"a"});
}

TEST(MappingIndex, HandlesAbsentAndEmptyMappingLists) {
  // Mappings stays unset here, unlike the empty list in the second check.
  auto absent = std::make_shared<config::Config>();
  EXPECT_TRUE(MappingIndex(absent).matching({.Source = "ntfy", .Channel = "alarm"}).empty());
  EXPECT_TRUE(MappingIndex(configWith({})).matching({.Source = "ntfy", .Channel = "alarm"}).empty());
}

}  // namespace
}  // namespace kestrune::gateway
