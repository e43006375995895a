// The mapping members for senders that repeat themselves, and the answer to messages no
// mapping matches: how they validate and how they are stored.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/config.h"
#include "config/config_json.h"

namespace kestrune::config {
namespace {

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

TEST(RepeatRules, Validate) {
  struct Case {
    const char* name;
    std::function<void(Mapping&)> change;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {"none of them", [](Mapping&) {}, ""},
      {"all of them",
       [](Mapping& m) {
         m.ConditionTemplate = R"({{if eq .Raw.status "firing"}}ja{{end}})";
         m.KeyTemplate = "{{.Raw.groupKey}}";
         m.RepeatS = 31'536'000;
         m.MaxPerHour = 100'000;
         m.ForeignIDTemplate = "{{.Raw.commonLabels.alertname}}";
       },
       ""},
      {"condition does not parse", [](Mapping& m) { m.ConditionTemplate = "{{if .Title}}"; },
       R"(mapping "am": condition_template ist keine gültige Vorlage: template: m:1: unexpected EOF)"},
      {"key does not parse", [](Mapping& m) { m.KeyTemplate = "{{.Title"; },
       "mapping \"am\": key_template ist keine gültige Vorlage: template: m:1: unclosed action"},
      {"foreign id does not parse", [](Mapping& m) { m.ForeignIDTemplate = "{{nosuch}}"; },
       R"(mapping "am": foreign_id_template ist keine gültige Vorlage: template: m:1: function "nosuch" not defined)"},
      {"repeat negative", [](Mapping& m) { m.RepeatS = -1; },
       R"(mapping "am": repeat_seconds muss zwischen 0 und 31536000 liegen)"},
      {"repeat beyond a year", [](Mapping& m) { m.RepeatS = 31'536'001; },
       R"(mapping "am": repeat_seconds muss zwischen 0 und 31536000 liegen)"},
      {"cap negative", [](Mapping& m) { m.MaxPerHour = -5; },
       R"(mapping "am": max_per_hour muss zwischen 0 und 100000 liegen)"},
      {"cap too high", [](Mapping& m) { m.MaxPerHour = 100'001; },
       R"(mapping "am": max_per_hour muss zwischen 0 und 100000 liegen)"},
      {"close with a key", [](Mapping& m) { m.Target = "close", m.KeyTemplate = "{{.Raw.groupKey}}"; }, ""},
      {"close by its German word", [](Mapping& m) { m.Target = "Beenden", m.KeyTemplate = "{{.Title}}"; },
       ""},
      {"close without a key", [](Mapping& m) { m.Target = "close"; },
       R"(mapping "am": Zum Beenden wird ein Schlüssel benötigt)"},
      {"close with a blank key", [](Mapping& m) { m.Target = "beenden", m.KeyTemplate = "  "; },
       R"(mapping "am": Zum Beenden wird ein Schlüssel benötigt)"},
      // The older checks keep their order: a bad target is reported, not the missing key.
      {"unknown target first", [](Mapping& m) { m.Target = "closed"; },
       R"(mapping "am": unbekanntes ziel "closed")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Status status = Validate(withMapping(c.change));
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
      EXPECT_EQ(status.error().kind(), base::ErrorKind::InvalidInput);
    }
  }
}

TEST(RepeatRules, MembersRoundTripAndStayOutWhenEmpty) {
  const Config plain = withMapping([](Mapping&) {});
  const std::string plainText = writeConfig(plain, json::Layout::Compact);
  for (const char* key :
       {"condition_template", "key_template", "repeat_seconds", "max_per_hour", "foreign_id_template"}) {
    EXPECT_EQ(plainText.find(key), std::string::npos) << key;
  }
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
  EXPECT_EQ(writeConfig(*old, json::Layout::Compact).find("unmatched"), std::string::npos);
  EXPECT_TRUE(ignoresUnmatched(Default()->Ingress));

  struct Case {
    const char* word;
    bool valid;
    bool ignores;
  };
  const Case cases[] = {
      {"", true, false},        {"error", true, false}, {"ignore", true, true},
      {"Ignore", false, false}, {"drop", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Config cfg = *Default();
    cfg.Ingress.Unmatched = c.word;
    const base::Status status = Validate(cfg);
    EXPECT_EQ(bool(status), c.valid);
    if (!c.valid) {
      EXPECT_EQ(status.error().text(),
                std::string(R"(ingress.unmatched muss "error" oder "ignore" sein, nicht ")") + c.word + "\"");
    }
    EXPECT_EQ(ignoresUnmatched(cfg.Ingress), c.ignores);
  }
}

}  // namespace
}  // namespace kestrune::config
