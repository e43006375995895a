// The rules for senders that repeat themselves, end to end through the webhook ingress
// against the fake Divera API: conditions over the sender's JSON, repeat suppression
// (also across a restart and for equal messages at once), the hourly cap under a burst,
// closing the alarm a key created, and the answer to messages no rule is meant for.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway/rule_memory.h"
#include "json/parse.h"
#include "support/scratch.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;
using testing::TestService;

// The id in this reply is what the service must remember: the close request is expected at
// /api/v2/alarms/close/4711.
constexpr std::string_view kCreated = R"({"success":true,"data":{"id":4711}})";

// An Alertmanager notification for the group "HostDown".
std::string alert(std::string_view status, std::string_view group = "HostDown") {
  // The backslashes belong to the JSON text, so the group key reads {}:{alertname="HostDown"} once
  // parsed. Status and group are pasted in unescaped and must hold no quotes or backslashes.
  return R"({"status":")" + std::string(status) + R"(","groupKey":"{}:{alertname=\")" + std::string(group) +
         R"(\"}","commonLabels":{"alertname":")" + std::string(group) + R"("},"alerts":[{"status":")" +
         std::string(status) + R"("}]})";
}

// Raises an alarm for notifications whose status is firing. The group key identifies the alarm, so
// the same group within 3600 seconds is a repeat, while another group is sent on its own.
config::Mapping firingRule() {
  config::Mapping m;
  m.ID = "am-firing";
  m.Name = "Alertmanager";
  m.Enabled = true;
  m.Source = "webhook";
  m.Target = "alarm";
  m.TitleTemplate = "{{.Raw.commonLabels.alertname}}";
  m.TextTemplate = "{{.Raw.status}}";
  m.ConditionTemplate = R"({{if eq .Raw.status "firing"}}ja{{end}})";
  m.KeyTemplate = "{{.Raw.groupKey}}";
  m.ForeignIDTemplate = "AM-{{.Raw.commonLabels.alertname}}";
  m.RepeatS = 3600;
  m.NotificationType = 2;
  return m;
}

// The counterpart that closes what firingRule raised. It starts as a copy, because both rules must
// build the same key from the same group: that key is how the close finds the alarm's id.
config::Mapping resolvedRule() {
  config::Mapping m = firingRule();
  m.ID = "am-resolved";
  m.Target = "close";
  // For the close target this text ends up as the report member of the request.
  m.TextTemplate = "Behoben: {{.Raw.commonLabels.alertname}}";
  m.ConditionTemplate = R"({{if eq .Raw.status "resolved"}}ja{{end}})";
  // No repeat window here. A second resolved message is held back because no alarm is open for the
  // key any more.
  m.RepeatS = 0;
  return m;
}

// The order matters to the tests: they change the firing rule through front(). The two conditions
// exclude each other, so a message with one of the two states gives a single result.
void alertSetup(config::Config& cfg) {
  cfg.Ingress.AllowUnauthenticated = true;
  cfg.Mappings = std::vector<config::Mapping>{firingRule(), resolvedRule()};
}

// Sends one webhook message and returns the parsed reply. A wrong status or unreadable JSON is
// recorded as a failure without stopping the test; in the second case the caller gets a null
// value.
json::Value post(TestService& service, std::string_view body, int wantStatus = 200) {
  const http::Response reply = service.handler()(makeRequest("POST", "/in/webhook/am", body));
  EXPECT_EQ(reply.status, wantStatus) << reply.body;
  auto parsed = json::parse(reply.body);
  EXPECT_TRUE(parsed) << reply.body;
  return parsed ? *parsed : json::Value();
}

// Adds one for each request whose path is exactly equal, so closes below /api/v2/alarms/close do
// not count as alarms raised.
size_t requestsTo(TestService& service, std::string_view path) {
  size_t n = 0;
  for (const auto& r : service.divera().requests()) n += r.path == path;
  return n;
}

// GoogleTest builds a new fixture for each test, so counts, journal and rule memory start afresh.
// A test may replace a reply by calling on() again for the same path.
class RepeatRulesTest : public ::testing::Test {
 protected:
  RepeatRulesTest() {
    service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kCreated)});
    service.divera().on("POST", "/api/v2/alarms/close/4711", fakes::Reply{.body = R"({"success":true})"});
  }
  TestService service{alertSetup};
};

TEST_F(RepeatRulesTest, ARepeatWithinTheWindowIsSuppressedAndSaysWhy) {
  const json::Value first = post(service, alert("firing"));
  EXPECT_EQ(first.at("results").at(0).at("status_code").as_double(), 200);
  const json::Value second = post(service, alert("firing"));
  const json::Value& held = second.at("results").at(0);
  EXPECT_EQ(held.at("mapping_id").as_string(), "am-firing");
  EXPECT_TRUE(held.at("suppressed").as_bool());
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The time that follows changes from run to run and is left open.
  EXPECT_EQ(std::string(held.at("reason").as_string()).rfind("Wiederholung, erneut ab ", 0), 0u)
      << json::write(held);
  // Another group is another alarm.
  post(service, alert("firing", "DiskFull"));
  // Three messages, two requests: the first HostDown and DiskFull. The repeated HostDown in
  // between did not reach the API.
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms"), 2u);
  // The Einsatznummer goes with the alarm.
  const auto body = json::parse(service.divera().requests().front().body);
  EXPECT_EQ(body->at("Alarm").at("foreign_id").as_string(), "AM-HostDown");

  ASSERT_TRUE(service.services().journal().flush());
  const auto page = service.services().journal().list({}).value();
  // The suppressed message is recorded like the two that were sent, so three posts give three
  // entries.
  ASSERT_EQ(page.entries.size(), 3u);
  const journal::Entry& suppressed = page.entries[1].entry;  // newest first
  EXPECT_EQ(suppressed.outcome, journal::Outcome::Suppressed);
  ASSERT_EQ(suppressed.deliveries.size(), 1u);
  EXPECT_EQ(suppressed.deliveries[0].suppressed, held.at("reason").as_string());
  EXPECT_TRUE(suppressed.deliveries[0].path.empty());  // no request was made
}

TEST_F(RepeatRulesTest, ResolvedClosesTheAlarmOfItsKeyOnce) {
  post(service, alert("firing"));
  const json::Value closed = post(service, alert("resolved"));
  EXPECT_EQ(closed.at("results").at(0).at("mapping_id").as_string(), "am-resolved");
  EXPECT_EQ(closed.at("results").at(0).at("status_code").as_double(), 200);
  ASSERT_EQ(requestsTo(service, "/api/v2/alarms/close/4711"), 1u);
  // The close is the last request so far, behind the one that raised the alarm.
  const fakes::RecordedRequest request = service.divera().requests().back();
  // Compares parsed values, so blanks and the order of members in the body do not matter.
  EXPECT_EQ(json::parse(request.body).value(),
            json::parse(R"({"Alarm":{"closed":true,"report":"Behoben: HostDown"}})").value());
  EXPECT_EQ(request.query.at("accesskey").front(), TestService::kAccessKey);

  // Nothing left open for that key: said so, nothing sent, no failure.
  const json::Value again = post(service, alert("resolved"));
  EXPECT_TRUE(again.at("results").at(0).at("suppressed").as_bool());
  EXPECT_EQ(again.at("results").at(0).at("reason").as_string(), "Kein offener Alarm mit diesem Schlüssel");
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms/close/4711"), 1u);

  ASSERT_TRUE(service.services().journal().flush());
  const auto page = service.services().journal().list({}).value();
  // Newest first: entry 0 is the second resolved message, which sent nothing, entry 1 is the close
  // and entry 2 the alarm.
  const journal::Delivery& close = page.entries[1].entry.deliveries.at(0);
  EXPECT_EQ(close.kind, journal::DeliveryKind::Close);
  EXPECT_EQ(close.path, "/api/v2/alarms/close/4711");
  EXPECT_EQ(close.objectId, 4711);
}

TEST_F(RepeatRulesTest, AnAlarmDiveraNoLongerKnowsIsForgottenWithoutAFailure) {
  post(service, alert("firing"));
  // Divera fails: the sender hears of it and may try again; the alarm stays open.
  service.divera().on("POST", "/api/v2/alarms/close/4711", fakes::Reply{.status = 500, .body = "{}"});
  // The API's 500 reaches the sender as 502, and the key keeps its alarm, which is why the next
  // resolved message sends a request again.
  post(service, alert("resolved"), 502);
  // Divera does not know it (deleted, closed by hand): recorded, no failure, not tried again.
  service.divera().on("POST", "/api/v2/alarms/close/4711",
                      fakes::Reply{.status = 404, .body = R"({"success":false})"});
  const json::Value gone = post(service, alert("resolved"));
  EXPECT_EQ(gone.at("results").at(0).at("status_code").as_double(), 404);
  EXPECT_NE(std::string(gone.at("results").at(0).at("reason").as_string()).find("nicht mehr offen"),
            std::string::npos);
  post(service, alert("resolved"));
  // Three resolved messages, two requests: the ones answered with 500 and 404. After the 404 the
  // key has no open alarm, so the third sends nothing.
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms/close/4711"), 2u);
}

TEST_F(RepeatRulesTest, AFailedAlarmIsNoRepeatForTheSendersNextTry) {
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.status = 503, .body = "{}"});
  // The key must not stay marked when the API refuses the alarm. Otherwise the sender's next try
  // would be taken for a repeat and the alarm would be lost for an hour.
  post(service, alert("firing"), 502);
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kCreated)});
  const json::Value retried = post(service, alert("firing"));
  EXPECT_FALSE(retried.at("results").at(0).as_object().contains("suppressed"));
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms"), 2u);
}

TEST_F(RepeatRulesTest, EqualMessagesAtOnceRaiseOneAlarm) {
  constexpr int kSenders = 16;
  std::atomic<int> ok{0};
  {
    // The destructors of the jthreads join them at the end of this block, so the counts below are
    // read after the last sender has finished.
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&] {
        if (service.handler()(makeRequest("POST", "/in/webhook/am", alert("firing"))).status == 200) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), kSenders);
  // One of the 16 sends, and the other 15 are answered with 200 as repeats. Looking up the key and
  // claiming it has to be one step; if the mark were set after the API's reply, several senders
  // could pass before it.
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms"), 1u);
}

TEST_F(RepeatRulesTest, TheCapHoldsABurstOfAThousandAndLogsOnce) {
  service.update([](config::Config& cfg) {
    config::Mapping& m = cfg.Mappings->front();
    // Without a repeat window the cap is the one rule that holds messages back, so the five
    // requests below can be put down to it.
    m.RepeatS = 0;
    m.MaxPerHour = 5;
  });
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 125; ++i) {
          // Gives 1000 different groups, as i stays below 125: t = 3 and i = 7 make G3007. Equal
          // keys would mix repeats into the count.
          const auto body = alert("firing", "G" + std::to_string(t * 1000 + i));
          if (service.handler()(makeRequest("POST", "/in/webhook/am", body)).status == 200) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 1000);  // held back is delivered as far as the sender is concerned
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms"), 5u);
  const std::string log = service.log().text();
  const std::string line = "mapping am-firing: Limit erreicht (5 pro Stunde)";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  // Searches again from one character behind the first hit. 995 messages are held back, yet the
  // line must appear once.
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
  const auto capped = service.services().ruleMemory().capped();
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].mappingId, "am-firing");
}

TEST_F(RepeatRulesTest, ADryRunEchoesTheCloseAndLeavesTheAlarmOpen) {
  post(service, alert("firing"));
  service.update([](config::Config& cfg) { cfg.Divera.DryRun = true; });
  const json::Value echoed = post(service, alert("resolved"));
  // The dry run puts the request it would have made into the result, so path and report text can
  // be checked there while the fake sees no close.
  const std::string response(echoed.at("results").at(0).at("response").as_string());
  EXPECT_NE(response.find("/api/v2/alarms/close/4711"), std::string::npos) << response;
  EXPECT_NE(response.find("Behoben: HostDown"), std::string::npos) << response;
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms/close/4711"), 0u);
  service.update([](config::Config& cfg) { cfg.Divera.DryRun = false; });
  // The alarm has to be still open after the dry run; had the echo used up the key, this message
  // would send nothing.
  post(service, alert("resolved"));
  EXPECT_EQ(requestsTo(service, "/api/v2/alarms/close/4711"), 1u);
}

TEST(RepeatRules, MarksAndOpenAlarmsOutliveARestart) {
  const auto replies = [](TestService& service) {
    service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kCreated)});
    service.divera().on("POST", "/api/v2/alarms/close/4711", fakes::Reply{.body = R"({"success":true})"});
  };
  // Lives outside the block below, so the copied files are still there when the second service
  // starts.
  const testing::TempDir kept;
  {
    TestService before(alertSetup);
    replies(before);
    post(before, alert("firing"));
    // Waits for the journal's pending entries, so that the copied files hold the mark and the
    // alarm's id.
    ASSERT_TRUE(before.services().journal().flush());
    // The last commits are in the write-ahead log until a checkpoint.
    for (const char* file : {"journal.db", "journal.db-wal"}) {
      std::filesystem::copy_file(before.dir() + "/" + file, kept.file(file));
    }
  }
  // The callback receives the new service's directory and puts the database there. It has to
  // happen during construction, before the service works with its own journal.
  TestService after(alertSetup, [&](const std::string& dir) {
    for (const char* file : {"journal.db", "journal.db-wal"}) {
      std::filesystem::copy_file(kept.file(file), dir + "/" + file);
    }
  });
  replies(after);
  EXPECT_TRUE(post(after, alert("firing")).at("results").at(0).at("suppressed").as_bool());
  post(after, alert("resolved"));
  // The second service has a fake API of its own, which starts with no requests. So the zero shows
  // that the mark came from the copied files, and the close below that the id did too.
  EXPECT_EQ(requestsTo(after, "/api/v2/alarms"), 0u);
  EXPECT_EQ(requestsTo(after, "/api/v2/alarms/close/4711"), 1u);
}

TEST(Unmatched, IgnoredMessagesAreAnsweredAsDoneAndRecordedAsNoMatch) {
  TestService service([](config::Config& cfg) {
    alertSetup(cfg);
    cfg.Ingress.Unmatched = "ignore";
  });
  // Neither condition holds: no rule is meant for it.
  const http::Response reply = service.handler()(makeRequest("POST", "/in/webhook/am", alert("pending")));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"ok\":true,\"results\":[],\"matched\":0}\n");
  EXPECT_EQ(service.log().text().find("delivery failed"), std::string::npos) << service.log().text();
  ASSERT_TRUE(service.services().journal().flush());
  EXPECT_EQ(service.services().journal().list({}).value().entries.at(0).entry.outcome,
            journal::Outcome::NoMatch);

  service.update([](config::Config& cfg) { cfg.Ingress.Unmatched = "error"; });
  // The same message under the other setting becomes an error for the sender.
  EXPECT_EQ(service.handler()(makeRequest("POST", "/in/webhook/am", alert("pending"))).status, 502);
}

TEST(RepeatRules, ABrokenConditionFailsItsMappingWithTheMappingsError) {
  TestService service([](config::Config& cfg) {
    alertSetup(cfg);
    // Parses, but fails on this sender's data: status is a text, not an object.
    cfg.Mappings->front().ConditionTemplate = "{{.Raw.status.code}}";
    // A failure, not a message meant for no rule.
    cfg.Ingress.Unmatched = "ignore";
  });
  const json::Value failed = post(service, alert("firing"), 502);
  // The error names the mapping first and then the template error; what follows the line number is
  // left open.
  EXPECT_EQ(std::string(failed.at("error").as_string()).rfind("mapping am-firing: template: m:1:", 0), 0u)
      << json::write(failed);
  ASSERT_TRUE(service.services().journal().flush());
  EXPECT_EQ(service.services().journal().list({}).value().entries.at(0).entry.outcome,
            journal::Outcome::Failed);
}

}  // namespace
}  // namespace kestrune::httpserver
