// Which way the preview says a mapping would go, with what the service remembers.
#include <gtest/gtest.h>

#include "gateway/dispatcher.h"
#include "gateway/render.h"
#include "gateway/rule_memory.h"
#include "json/parse.h"
#include "json/write.h"

namespace kestrune::gateway {
namespace {

// The status goes into the JSON unescaped, so pass plain words. The group key is the same for
// every status, which lets a resolved alert find the alarm its firing one opened.
model::InboundMessage alert(std::string_view status) {
  model::InboundMessage m{.Source = "webhook", .Channel = "am"};
  m.Raw = json::parse(R"({"status":")" + std::string(status) + R"(","groupKey":"g1"})")->get_object();
  return m;
}

// The condition renders "ja" for the wanted status and nothing otherwise, and empty output means
// no match. The ID differs per status, so the firing and resolved mappings keep separate repeat
// marks while sharing the key template.
config::Mapping rule(std::string_view target, std::string_view wanted) {
  config::Mapping m;
  m.ID = "am-" + std::string(wanted);
  m.Target = target;
  m.TextTemplate = "{{.Raw.status}}";
  m.KeyTemplate = "{{.Raw.groupKey}}";
  m.ConditionTemplate = R"({{if eq .Raw.status ")" + std::string(wanted) + R"("}}ja{{end}})";
  m.RepeatS = 600;
  return m;
}

TEST(RulePreview, TellsWhichWayTheRuleWouldGo) {
  const base::Instant now{.seconds = 1'714'586'645, .nanos = 0};
  RuleMemory memory({}, {.clock = [now] { return now; }});
  const config::Mapping firing = rule("alarm", "firing");
  const config::Mapping resolved = rule("close", "resolved");

  PreviewResult fresh = Preview(firing, alert("firing"), base::TimeZone::machine(), &memory);
  EXPECT_TRUE(fresh.matched);
  EXPECT_EQ(fresh.way, Way::Create);
  ASSERT_TRUE(fresh.payload);

  // A false condition ends the preview early: no match and no payload.
  PreviewResult off = Preview(firing, alert("resolved"), base::TimeZone::machine(), &memory);
  EXPECT_FALSE(off.matched);
  EXPECT_TRUE(off.conditionFalse);
  EXPECT_FALSE(off.payload);

  // The condition holds here, but no alarm is open under the key, so the way is Hold with a reason
  // for the user.
  PreviewResult nothingOpen = Preview(resolved, alert("resolved"), base::TimeZone::machine(), &memory);
  EXPECT_EQ(nothingOpen.way, Way::Hold);
  EXPECT_EQ(nothingOpen.reason, "Kein offener Alarm mit diesem Schlüssel");

  // A preview marks nothing: the next one still would send.
  PreviewResult stillFresh = Preview(firing, alert("firing"), base::TimeZone::machine(), &memory);
  EXPECT_EQ(stillFresh.way, Way::Create);
}

TEST(RulePreview, ShowsTheRepeatUntilWhenAndTheAlarmItWouldClose) {
  base::Instant now{.seconds = 1'714'586'645, .nanos = 0};
  // Captured by reference, so that moving now further down also moves the memory's clock.
  RuleMemory memory({}, {.clock = [&now] { return now; }});
  config::Mapping firing = rule("alarm", "firing");
  const config::Mapping resolved = rule("close", "resolved");
  // Deliver once through the dispatcher's own step, so that the same key is marked.
  tmpl::Budget budget(1 << 20);
  const model::InboundMessage message = alert("firing");
  const TemplateData templateData(message);
  const tmpl::Value& data = templateData.value();
  // Commit::Record makes this a real admission that marks the key, which the previews below then
  // run into.
  auto sent = decide(firing, parseTemplates(firing), message, data, base::TimeZone::machine(), budget, memory,
                     Commit::Record);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->way, Way::Create);
  // Ties alarm 4711 to the key that decide computed; the close preview depends on this link.
  memory.opened(firing.ID, sent->key, 4711);

  now.seconds += 60;
  PreviewResult repeat = Preview(firing, message, base::TimeZone::machine(), &memory);
  EXPECT_EQ(repeat.way, Way::Hold);
  ASSERT_TRUE(repeat.until);
  // Sent at T and previewed at T + 60, so the hold ends at T + 600, with 540 seconds to go.
  EXPECT_EQ(repeat.until->seconds, now.seconds - 60 + 600);
  ASSERT_TRUE(repeat.payload);  // what it would send once the window is over

  // This mapping has another ID than the one that opened the alarm; the shared key is what leads
  // to 4711.
  PreviewResult close = Preview(resolved, alert("resolved"), base::TimeZone::machine(), &memory);
  EXPECT_EQ(close.way, Way::Close);
  EXPECT_EQ(close.alarmId, 4711);
  ASSERT_TRUE(close.payload);
  // The report text is the rendered TextTemplate, here the status itself.
  EXPECT_EQ(json::write(close.payload->body), R"({"Alarm":{"closed":true,"report":"resolved"}})");
  // Previews change nothing: the delivery would still close it.
  EXPECT_EQ(memory.newestOpen(sent->key), 4711);
}

}  // namespace
}  // namespace kestrune::gateway
