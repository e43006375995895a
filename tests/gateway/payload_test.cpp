/*
 * Checks how buildPayload() turns a mapping and a message into the JSON body sent out and the kind
 * that goes with it. The body is one object with a single member, such as "Alarm", chosen by the
 * mapping's target; inner() unwraps it so that tables can compare the contents as text. Those
 * tables cover switches, recipients, address fallback and extra fields. Failures are checked by
 * their text: unsupported targets are quoted back, and template errors are reported before target
 * errors.
 */
#include "gateway/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/vocabulary.h"
#include "json/parse.h"
#include "json/write.h"

namespace kestrune::gateway {
namespace {

// The smallest mapping that carries the message's title and text over; tests change its target and
// leave the rest.
config::Mapping alarmMapping() {
  config::Mapping m;
  m.ID = "m1";
  m.Target = "alarm";
  m.TitleTemplate = "{{.Title}}";
  m.TextTemplate = "{{.Message}}";
  return m;
}

const model::InboundMessage kMessage{
    .Source = "ntfy", .Channel = "alarm", .Title = "FEUER 2", .Message = "Rauchentwicklung"};

// The inner object of a successful build, as JSON text.
std::string inner(const config::Mapping& mapping, const model::InboundMessage& message = kMessage) {
  // The mapping has to build, because a failure is reported as a test failure here and gives an
  // empty text.
  const auto payload = buildPayload(mapping, message);
  EXPECT_TRUE(payload) << payload.error().text();
  // The check above does not end the function, and a fatal one cannot be used where a value is
  // returned, so an error must leave here before the payload is read.
  if (!payload) return "";
  const auto& body = payload->body.get_object();
  EXPECT_EQ(body.size(), 1u);
  // Takes the only member without naming it, so this works for any target.
  return json::write(body.begin()->value());
}

TEST(BuildPayload, ShippedDefaultMappingGivesAnAlarm) {
  auto cfg = config::Default();
  ASSERT_TRUE(cfg) << cfg.error().text();
  // Uses the first mapping of the built-in config, so a change to that default shows up here.
  const config::Mapping& mapping = cfg->Mappings->front();
  const auto payload = buildPayload(mapping, kMessage);
  ASSERT_TRUE(payload) << payload.error().text();
  EXPECT_EQ(payload->kind, "alarms");
  // Texts are compared whole, so the order of keys counts. They come out sorted by name, not in
  // the order they were set.
  EXPECT_EQ(
      json::write(payload->body),
      R"({"Alarm":{"notification_type":2,"private_mode":false,"send_call":false,"send_mail":false,)"
      R"("send_pager":false,"send_push":true,"send_sms":false,"text":"Rauchentwicklung","title":"FEUER 2"}})");
}

TEST(BuildPayload, ChoosesObjectAndKindByTarget) {
  struct Case {
    const char* target;
    const char* member;
    const char* kind;
  };
  // Case is ignored, and several words lead to the same member: "news", "Mitteilung" and "MESSAGE"
  // all give "News" with the kind "news".
  const Case cases[] = {
      {"alarm", "Alarm", "alarms"},   {"ALARM", "Alarm", "alarms"},
      {"Alarms", "Alarm", "alarms"},  {"event", "Event", "events"},
      {"Termin", "Event", "events"},  {"news", "News", "news"},
      {"Mitteilung", "News", "news"}, {"MESSAGE", "News", "news"},
      {"MİTTEİLUNG", "News", "news"},  // U+0130 lowers to i: the whole of Unicode, not only ASCII
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    config::Mapping mapping = alarmMapping();
    mapping.Target = c.target;
    const auto payload = buildPayload(mapping, kMessage);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(payload->kind, c.kind);
    const auto& body = payload->body.get_object();
    // One member exactly, so the right name cannot appear next to a second one.
    ASSERT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains(c.member));
  }
}

TEST(BuildPayload, WrapsEveryTargetWordOfTheVocabularyInItsMember) {
  // Runs over the vocabulary table itself, so a word added there is tested without a change here.
  for (const config::TargetKind& target : config::kTargetKinds) {
    std::vector<std::string_view> words(target.aliases.begin(), target.aliases.end());
    // The main word is stored apart from its aliases and has to be added to the list.
    words.push_back(target.word);
    for (const std::string_view word : words) {
      SCOPED_TRACE(std::string(word));
      config::Mapping mapping = alarmMapping();
      mapping.Target = word;
      const auto payload = buildPayload(mapping, kMessage);
      ASSERT_TRUE(payload) << payload.error().text();
      EXPECT_EQ(payload->kind, target.kind);
      EXPECT_TRUE(payload->body.get_object().contains(target.member));
    }
  }
}

TEST(BuildPayload, NamesAnUnsupportedTargetQuotedAsConfigured) {
  struct Case {
    const char* target;
    const char* want;
  };
  // "events" is the kind that the target "event" produces, but it is not a target word itself.
  // Quotes, backslashes and control characters are escaped in the error, so a tab shows as \t and
  // the byte 1 as \x01.
  const Case cases[] = {
      {"events", R"(unsupported target "events")"},
      {"Alarm ", R"(unsupported target "Alarm ")"},  // no trimming
      {" news", R"(unsupported target " news")"},
      {"", R"(unsupported target "")"},
      {"a\"b\\c\td\x01", R"(unsupported target "a\"b\\c\td\x01")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    config::Mapping mapping = alarmMapping();
    mapping.Target = c.target;
    const auto payload = buildPayload(mapping, kMessage);
    ASSERT_FALSE(payload);
    EXPECT_EQ(payload.error().text(), c.want);
  }
}

TEST(BuildPayload, BuildsInnerObjectFromMappingAndMessage) {
  using M = config::Mapping;
  struct Case {
    const char* name;
    // The lambdas capture nothing, so a function pointer can hold them.
    void (*configure)(M&);  // applied to a mapping with target alarm and nothing else
    model::InboundMessage message;
    const char* want;
  };
  // Switches, title and text are written even when unset, while empty recipient lists and an empty
  // address are left out.
  const Case cases[] = {
      {"empty title template still sends a title", [](M& m) { m.TextTemplate = "x"; }, kMessage,
       R"({"notification_type":0,"private_mode":false,"send_call":false,"send_mail":false,"send_pager":false,)"
       R"("send_push":false,"send_sms":false,"text":"x","title":""})"},
      {"switches are passed on",
       [](M& m) {
         // SendPush is left out of the chain on purpose of the comparison: it must stay false
         // while its neighbours turn true.
         m.NotificationType = 3;
         m.SendSMS = m.SendCall = m.SendMail = m.SendPager = m.PrivateMode = true;
       },
       kMessage,
       R"({"notification_type":3,"private_mode":true,"send_call":true,"send_mail":true,"send_pager":true,)"
       R"("send_push":false,"send_sms":true,"text":"","title":""})"},
      {"recipients in configured order",
       [](M& m) {
         // The lists keep their order, so 7 stays before 3. INT64_MAX must come out digit for
         // digit, which a detour through a double would not give.
         m.Clusters = {7, 3};
         m.Groups = {9, 1};
         m.Users = {5};
         m.Vehicles = {INT64_MAX, -1};
       },
       kMessage,
       R"({"cluster":[7,3],"group":[9,1],"notification_type":0,"private_mode":false,"send_call":false,)"
       R"("send_mail":false,"send_pager":false,"send_push":false,"send_sms":false,"text":"","title":"",)"
       R"("user_cluster_relation":[5],"vehicle":[9223372036854775807,-1]})"},
      {"routes per unit replace the unit list",
       [](M& m) {
         // With both set, only the routes are written: unit 7 is gone, and "cluster" becomes an
         // object keyed by unit, where {"101", 2} gives "101":{"notification_type":2}.
         m.Clusters = {7};
         m.ClusterRoutes = {{"101", 2}, {"102", 4}};
       },
       kMessage,
       R"({"cluster":{"101":{"notification_type":2},"102":{"notification_type":4}},"notification_type":0,)"
       R"("private_mode":false,"send_call":false,"send_mail":false,"send_pager":false,"send_push":false,)"
       R"("send_sms":false,"text":"","title":""})"},
      {"message address when the template is empty",
       [](M&) {},
       {.Address = "Musterstraße 1"},
       R"({"address":"Musterstraße 1","notification_type":0,"private_mode":false,"send_call":false,)"
       R"("send_mail":false,"send_pager":false,"send_push":false,"send_sms":false,"text":"","title":""})"},
      {"message address when the template renders nothing",
       [](M& m) { m.AddressTemplate = "{{if .Title}}{{.Title}}{{end}}"; },
       {.Address = "Hauptweg 2"},
       R"({"address":"Hauptweg 2","notification_type":0,"private_mode":false,"send_call":false,)"
       R"("send_mail":false,"send_pager":false,"send_push":false,"send_sms":false,"text":"","title":""})"},
      {"rendered address wins",
       [](M& m) { m.AddressTemplate = "{{.Raw.ort}}"; },
       {.Address = "Hauptweg 2", .Raw = json::parse(R"({"ort":"Am Markt 3"})")->get_object()},
       R"({"address":"Am Markt 3","notification_type":0,"private_mode":false,"send_call":false,)"
       R"("send_mail":false,"send_pager":false,"send_push":false,"send_sms":false,"text":"","title":""})"},
      {"extra overrides and adds last",
       [](M& m) {
         // The template renders "FEUER 2", yet "fix" from Extra is what gets sent.
         m.TitleTemplate = "{{.Title}}";
         m.Clusters = {7};
         // A null in Extra is written as null and does not remove the key: it replaces the list
         // [7].
         m.Extra = json::parse(R"({"title":"fix","send_sms":true,"foreign_id":"abc-1","cluster":null,"n":5})")
                       ->get_object();
       },
       kMessage,
       R"({"cluster":null,"foreign_id":"abc-1","n":5,"notification_type":0,"private_mode":false,)"
       R"("send_call":false,"send_mail":false,"send_pager":false,"send_push":false,"send_sms":true,)"
       R"("text":"","title":"fix"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mapping mapping;
    // Without a target the build would fail, as an empty one is unsupported.
    mapping.Target = "alarm";
    c.configure(mapping);
    EXPECT_EQ(inner(mapping, c.message), c.want);
  }
}

TEST(BuildPayload, ReportsTheFirstTemplateErrorBeforeTheTarget) {
  using M = config::Mapping;
  struct Case {
    const char* name;
    void (*configure)(M&);
    const char* wantPart;
  };
  // Rows hold several errors at once to show which one is reported: title comes before text, text
  // before address, and the target last.
  const Case cases[] = {
      {"title before an unsupported target",
       [](M& m) {
         // Target, title and text are all wrong here, and only the title's error may show.
         m.Target = "events";
         m.TitleTemplate = "{{.Title";
         m.TextTemplate = "{{.Foo}}";
       },
       "template: m:1: unclosed action"},
      {"text before address",
       [](M& m) {
         // Both templates are broken, and the text is the one reported.
         m.TextTemplate = "{{.Foo}}";
         m.AddressTemplate = "{{end}}";
       },
       "can't evaluate field Foo"},
      {"address", [](M& m) { m.AddressTemplate = "{{end}}"; }, "unexpected {{end}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Mapping mapping;
    mapping.Target = "alarm";
    c.configure(mapping);
    const auto payload = buildPayload(mapping, kMessage);
    ASSERT_FALSE(payload);
    // Looks for a part of the message only, so wording around it may change.
    EXPECT_NE(payload.error().text().find(c.wantPart), std::string::npos) << payload.error().text();
  }
}

}  // namespace
}  // namespace kestrune::gateway
