// The mapping members for senders that repeat themselves, and the answer to messages no
// mapping matches: how they are stored and read (their validation is in config_test.cpp).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/config_json.h"

namespace kestrune::config {
namespace {

// Default draws a new secret from the real random source on each call, so two results of this
// helper differ; the tests compare a configuration only with its own copy.
Config withMapping(const std::function<void(Mapping&)>& change) {
  Config cfg = *Default();
  Mapping m;
  m.ID = "am";
  m.Source = "webhook";
  m.Target = "alarm";
  change(m);
  cfg.Mappings = std::vector<Mapping>{m};
  return cfg;
}

// Documents that don't use these five members must not grow when they are written again.
TEST(RepeatRules, MembersRoundTripAndStayOutWhenEmpty) {
  const Config plain = withMapping([](Mapping&) {});
  const std::string plainText = writeConfig(plain, json::Layout::Compact);
  for (const char* key :
       {"condition_template", "key_template", "repeat_seconds", "max_per_hour", "foreign_id_template"}) {
    EXPECT_EQ(plainText.find(key), std::string::npos) << key;
  }
  // All five are set, so a member missing from the reader or the writer breaks the comparison
  // below.
  const Config full = withMapping([](Mapping& m) {
    m.ConditionTemplate = "{{.Raw.status}}";
    m.KeyTemplate = "{{.Raw.fingerprint}}";
    m.RepeatS = 600;
    m.MaxPerHour = 20;
    m.ForeignIDTemplate = "{{.Raw.id}}";
  });
  const auto read = readConfig(writeConfig(full));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, full);
}

TEST(Unmatched, StoredDocumentsWithoutTheMemberFailAndFreshOnesIgnore) {
  const auto old = readConfig(R"({"ingress":{"allow_unauthenticated":false}})");
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_FALSE(ignoresUnmatched(old->Ingress));
  // Writing must not add the member either; otherwise saving an old document could change how it
  // answers unmatched messages.
  EXPECT_EQ(writeConfig(*old, json::Layout::Compact).find("unmatched"), std::string::npos);
  EXPECT_TRUE(ignoresUnmatched(Default()->Ingress));
  // An explicit "error" behaves like the absent member.
  const auto chosen = readConfig(R"({"ingress":{"unmatched":"error"}})");
  ASSERT_TRUE(chosen) << chosen.error().text();
  EXPECT_FALSE(ignoresUnmatched(chosen->Ingress));
}

}  // namespace
}  // namespace kestrune::config
