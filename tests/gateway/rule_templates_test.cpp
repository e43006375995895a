#include "gateway/rule_templates.h"

#include <gtest/gtest.h>

#include "gateway/limits.h"
#include "gateway/render.h"
#include "json/parse.h"

namespace kestrune::gateway {
namespace {

model::InboundMessage alertmanager(std::string_view status) {
  model::InboundMessage m{.Source = "webhook", .Channel = "am", .Title = "HostDown", .Message = "down"};
  m.Raw = json::parse(R"({"status":")" + std::string(status) +
                      R"(","groupKey":"{}:{alertname=\"HostDown\"}","alerts":[{"labels":{"instance":"a"}}]})")
              ->get_object();
  return m;
}

base::Result<bool> admits(std::string_view condition, const model::InboundMessage& message) {
  config::Mapping m;
  m.ConditionTemplate = condition;
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  return conditionAdmits(parseTemplates(m), TemplateData(message).value(), base::TimeZone::machine(), budget);
}

TEST(Condition, TrimmedEmptyFalseAndZeroFail) {
  struct Case {
    const char* text;
    bool holds;
  };
  const Case cases[] = {
      {"", false},    {" \n\t", false}, {"false", false},
      {" 0 ", false}, {"ja", true},     {"False", true},  // only the exact words the template functions print
      {"00", true},   {"true", true},   {"1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(conditionHolds(c.text), c.holds);
  }
}

TEST(Condition, ReachesTheSendersJSON) {
  const char* firing = R"({{if eq .Raw.status "firing"}}ja{{end}})";
  EXPECT_EQ(admits(firing, alertmanager("firing")), true);
  EXPECT_EQ(admits(firing, alertmanager("resolved")), false);
  EXPECT_EQ(admits("{{(index .Raw.alerts 0).labels.instance}}", alertmanager("firing")), true);
  EXPECT_EQ(admits("", alertmanager("resolved")), true);  // no condition: every message
  EXPECT_EQ(admits("{{if .Raw.missing}}ja{{end}}", alertmanager("firing")), false);
}

TEST(Condition, FailuresAndRunawaysAreErrors) {
  const auto broken = admits("{{.Raw.status.deeper}}", alertmanager("firing"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), base::ErrorKind::InvalidInput);
  // Output beyond the message's budget, from a loop that multiplies the sender's data.
  const auto huge = admits(R"({{printf "%0999999d" 0}}{{printf "%0999999d" 0}})", alertmanager("firing"));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), base::ErrorKind::ResourceExhausted);
}

std::string keyOf(const config::Mapping& mapping, const model::InboundMessage& message) {
  tmpl::Budget budget(limits::kTemplateBytesPerMessage);
  return repeatKey(parseTemplates(mapping), message, TemplateData(message).value(), base::TimeZone::machine(),
                   budget)
      .value();
}

TEST(RepeatKey, TheKeyTemplateOrElseTitleTextAndAddress) {
  config::Mapping byGroup;
  byGroup.KeyTemplate = "{{.Raw.groupKey}}";
  // Firing and resolved share the group key: that is what lets "resolved" find the alarm.
  EXPECT_EQ(keyOf(byGroup, alertmanager("firing")), keyOf(byGroup, alertmanager("resolved")));
  EXPECT_EQ(keyOf(byGroup, alertmanager("firing")).size(), 64u);  // a digest, never the text

  config::Mapping byText;
  byText.TitleTemplate = "{{.Title}}";
  byText.TextTemplate = "{{.Message}}";
  model::InboundMessage a = alertmanager("firing");
  model::InboundMessage b = a;
  EXPECT_EQ(keyOf(byText, a), keyOf(byText, b));
  b.Address = "Musterstraße 1";  // the message's own address counts when the template gives none
  EXPECT_NE(keyOf(byText, a), keyOf(byText, b));
  // The parts cannot slide into each other.
  model::InboundMessage c = a, d = a;
  c.Title = "ab", c.Message = "c";
  d.Title = "a", d.Message = "bc";
  EXPECT_NE(keyOf(byText, c), keyOf(byText, d));
  // A key template that renders empty falls back as well.
  config::Mapping emptyKey = byText;
  emptyKey.KeyTemplate = "{{if false}}x{{end}}";
  EXPECT_EQ(keyOf(emptyKey, a), keyOf(byText, a));
}

}  // namespace
}  // namespace kestrune::gateway
