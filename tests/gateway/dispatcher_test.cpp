/*
 * Drives the dispatcher from stored configuration to HTTP requests, with a fake Divera server in
 * place of the real one. A test stores mappings through configure, sets the fake's replies,
 * dispatches a message and then compares three views of the same run: the results, the journal
 * deliveries and the requests the fake recorded. Mappings are handled in list order and the run
 * ends at the first failure. The tests at the end call Preview, which checks a single mapping and
 * needs neither store nor client.
 */
#include "gateway/dispatcher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/time_layout.h"
#include "gateway/limits.h"
#include "json/parse.h"
#include "json/record.h"
#include "json/write.h"
#include "support/fake_divera.h"

namespace kestrune::gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Matches each mapping made by the helper below unless a test changes the source or channel
// pattern. ReceivedAt is left at its default, which the time zone check in the Preview test relies
// on.
const model::InboundMessage kAlarm{
    .Source = "ntfy", .Channel = "alarm", .Title = "FEUER 2", .Message = "Rauchentwicklung"};

// Builds a mapping that matches kAlarm. Its templates render the title "FEUER 2" and the text
// "Rauchentwicklung (alarm)", and its name is derived from the id, so "first" becomes "Regel
// first".
config::Mapping mapping(std::string id, std::string target, bool enabled = true) {
  config::Mapping m;
  m.ID = id;
  m.Name = "Regel " + id;
  m.Enabled = enabled;
  m.Source = "ntfy";
  m.ChannelRegex = "^alarm$";
  m.Target = std::move(target);
  m.TitleTemplate = "{{.Title}}";
  m.TextTemplate = "{{.Message}} ({{.Channel}})";
  m.NotificationType = 2;
  return m;
}

// The body that `m` sends for kAlarm, as JSON text.
std::string payloadText(const config::Mapping& m) {
  // The expected body comes from buildPayload itself. Comparisons with it show that the dispatcher
  // sends what was built for the right mapping, not that the body's fields are right.
  return json::write(buildPayload(m, kAlarm).value().body);
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-dispatch-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the directory, so it needs a
    // writable buffer, and each fixture gets a directory of its own.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Members are built in the order declared and destroyed in reverse, and that order matters. The
// directory must exist before the store opens its file and go only after the store has, and the
// dispatcher must go before the store and client it was made from.
class DispatcherTest : public ::testing::Test {
 protected:
  // Stores `mappings` (unchecked, as a hand-edited file may hold them) with Divera at the fake.
  void configure(std::optional<std::vector<config::Mapping>> mappings, bool dryRun = false,
                 std::string accessKey = "secret-key") {
    const auto status = store->Update([&](config::Config& cfg) -> base::Status {
      cfg.Divera.BaseURL = divera.baseURL();
      cfg.Divera.AccessKey = accessKey;
      cfg.Divera.TimeoutS = 10;
      cfg.Divera.DryRun = dryRun;
      cfg.Mappings = mappings;
      return {};
    });
    // A failed ASSERT leaves only this helper, not the calling test, which would then run on with
    // the previous configuration.
    ASSERT_TRUE(status) << status.error().text();
  }

  TempDir dir;
  std::unique_ptr<config::Store> store = config::Store::Open(dir.file("config.json")).value();
  fakes::FakeDivera divera;
  // The client gets its Divera settings through a callback that takes a fresh snapshot, so a test
  // can call configure again, for example to switch on dry run, without building a new client.
  divera::Client client{[this] { return store->snapshot()->Divera; }};
  Dispatcher dispatcher = Dispatcher::New(*store, client);
};

TEST_F(DispatcherTest, ReportsNoMatchWithSourceAndChannel) {
  struct Case {
    const char* name;
    std::optional<std::vector<config::Mapping>> mappings;
  };
  config::Mapping otherChannel = mapping("other", "alarm");
  otherChannel.ChannelRegex = "^probe$";
  // An absent list, an empty one, a disabled match and a pattern that does not fit must all end
  // the same way: an error, no results and no request.
  const Case cases[] = {
      {"no mapping list", std::nullopt},
      {"empty mapping list", std::vector<config::Mapping>{}},
      {"the only match is disabled", std::vector{mapping("off", "alarm", false)}},
      {"no mapping matches", std::vector{otherChannel}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.mappings);
    const DispatchResult got = dispatcher.Dispatch({}, kAlarm);
    EXPECT_TRUE(got.results.empty());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error->text(), "no mapping matched source=ntfy channel=alarm");
  }
  EXPECT_TRUE(divera.requests().empty());
}

TEST_F(DispatcherTest, DeliversEveryEnabledMatchInMappingOrder) {
  config::Mapping otherChannel = mapping("other", "alarm");
  otherChannel.ChannelRegex = "^probe$";
  // Four mappings, of which the second is disabled and the third expects another channel, so only
  // "first" and "second" may be delivered. The targets "Alarm" and "Mitteilung" are reported back
  // as written, although they are resolved to the alarms and news paths.
  configure(std::vector{mapping("first", "Alarm"), mapping("off", "alarm", false), otherChannel,
                        mapping("second", "Mitteilung")});
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .body = R"({"success":true,"id":1})"});
  divera.on("POST", "/api/v2/news", fakes::Reply{.status = 201, .body = R"({"id":2})"});

  const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

  ASSERT_TRUE(got.ok()) << got.error->text();
  const std::vector<model::DeliveryResult> want = {
      {.MappingID = "first",
       .MappingName = "Regel first",
       .Target = "Alarm",
       .StatusCode = 200,
       .Response = R"({"success":true,"id":1})"},
      {.MappingID = "second",
       .MappingName = "Regel second",
       .Target = "Mitteilung",
       .StatusCode = 201,
       .Response = R"({"id":2})"},
  };
  EXPECT_EQ(got.results, want);
  const auto requests = divera.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/v2/alarms");
  EXPECT_EQ(requests[0].body, payloadText(mapping("first", "Alarm")));
  EXPECT_EQ(requests[0].rawQuery, "accesskey=secret-key");
  EXPECT_EQ(requests[1].path, "/api/v2/news");
  EXPECT_EQ(requests[1].body, payloadText(mapping("second", "Mitteilung")));
}

TEST_F(DispatcherTest, StopsAtTheFirstFailedCallKeepingItsResult) {
  configure(std::vector{mapping("first", "alarm"), mapping("second", "news"), mapping("third", "alarm")});
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .body = "{}"});
  divera.on("POST", "/api/v2/news", fakes::Reply{.status = 500, .body = "boom"});

  const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "Divera247 API HTTP 500: boom");  // unchanged, no prefix
  // A call that was made leaves a result even when it failed, so there are two: the 200 and the
  // 500 with its body. The error text comes from the second.
  ASSERT_EQ(got.results.size(), 2u);
  EXPECT_EQ(got.results[0].StatusCode, 200);
  EXPECT_EQ(got.results[1], (model::DeliveryResult{.MappingID = "second",
                                                   .MappingName = "Regel second",
                                                   .Target = "news",
                                                   .StatusCode = 500,
                                                   .Response = "boom"}));
  EXPECT_EQ(divera.requests().size(), 2u);  // the third mapping is not tried
}

// A delivery started without waiting sends what Send would, one mapping after the
// other, and hands over the same result once, on the client's thread.
TEST_F(DispatcherTest, StartedDeliveriesCallOneMappingAfterTheOther) {
  configure(std::vector{mapping("first", "alarm"), mapping("second", "alarm"), mapping("third", "news"),
                        mapping("fourth", "alarm")});
  // The delay keeps each alarm call open long enough for an overlapping one to show up in
  // maxConcurrent.
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .body = "{}", .delay = 200ms});
  divera.on("POST", "/api/v2/news", fakes::Reply{.status = 500, .body = "boom"});
  const Delivery delivery = dispatcher.Prepare(store->snapshot(), kAlarm);

  // Carries the result and the id of the thread that ran the callback back to the test. The
  // callback captures locals by reference, so the test must wait on the future before it reads
  // calls or leaves the scope.
  std::promise<std::pair<DispatchResult, std::thread::id>> finished;
  int calls = 0;
  delivery.Start({}, Delivery::Deadline::max(), [&](DispatchResult got) {
    ++calls;
    finished.set_value({std::move(got), std::this_thread::get_id()});
  });
  auto [got, thread] = finished.get_future().get();

  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "Divera247 API HTTP 500: boom");
  ASSERT_EQ(got.results.size(), 3u);
  EXPECT_EQ(got.results[2].MappingID, "third");
  EXPECT_EQ(got.deliveries.size(), 3u);
  // Two alarms went through before the news call failed, which makes the outcome Partial; a run
  // whose only call fails is Failed.
  EXPECT_EQ(got.outcome(), journal::Outcome::Partial);
  EXPECT_EQ(divera.requests().size(), 3u);  // the fourth mapping is not tried
  EXPECT_EQ(divera.maxConcurrent(), 1u);    // each call waited for the one before
  EXPECT_EQ(calls, 1);

  // Nothing to send: the outcome comes at once.
  const Delivery none = dispatcher.Prepare(store->snapshot(), {.Source = "ntfy", .Channel = "probe"});
  std::optional<DispatchResult> unmatched;
  none.Start({}, Delivery::Deadline::max(), [&](DispatchResult r) { unmatched = std::move(r); });
  // Read without waiting, so the callback must have run before Start returned.
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->error->text(), "no mapping matched source=ntfy channel=probe");
}

TEST_F(DispatcherTest, StopsAtAPayloadThatCannotBeBuilt) {
  struct Case {
    const char* name;
    std::vector<config::Mapping> mappings;
    size_t wantResults;
    const char* wantError;
    const char* wantCause;
  };
  config::Mapping brokenTemplate = mapping("broken", "alarm");
  // The message has no field Foo, so rendering fails while the target itself is fine.
  brokenTemplate.TextTemplate = "{{.Foo}}";
  // wantResults is also the number of requests expected, because a payload that cannot be built is
  // never sent and adds no result. The error names the mapping, and its cause holds the same text
  // without that prefix.
  const Case cases[] = {
      {"unsupported target first",
       {mapping("bad", "events"), mapping("later", "alarm")},
       0,
       R"(mapping bad: unsupported target "events")",
       R"(unsupported target "events")"},
      {"broken template after a delivery",
       {mapping("ok", "alarm"), brokenTemplate, mapping("later", "alarm")},
       1,
       "mapping broken: template: m:1:",
       "template: m:1:"},
  };
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.mappings);
    // The fake keeps its requests across the cases of this loop, so only the growth since this
    // point belongs to the current case.
    const size_t before = divera.requests().size();

    const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

    EXPECT_EQ(got.results.size(), c.wantResults);
    EXPECT_EQ(divera.requests().size(), before + c.wantResults);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error->text().starts_with(c.wantError)) << got.error->text();
    ASSERT_NE(got.error->cause(), nullptr);
    EXPECT_TRUE(got.error->cause()->text().starts_with(c.wantCause)) << got.error->cause()->text();
  }
}

TEST_F(DispatcherTest, TheMappingsOfOneMessageShareOneTemplateBudget) {
  // Each mapping prints a little over a third of the budget: two fit, the third does not.
  const std::string big(limits::kTemplateBytesPerMessage / 3 + 1, 'x');
  model::InboundMessage message = kAlarm;
  message.Message = big;
  // Each message text is budget / 3 + 1 bytes. With a budget of 300 that would be 101: two texts
  // take 202, and the third would reach 303 even before titles and the channel suffix are counted.
  configure(std::vector{mapping("one", "alarm"), mapping("two", "alarm"), mapping("three", "alarm")});
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.body = R"({"success":true})"});

  const DispatchResult got = dispatcher.Dispatch({}, message);

  EXPECT_EQ(got.results.size(), 2u);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->kind(), base::ErrorKind::ResourceExhausted);
  EXPECT_EQ(got.error->text(), "mapping three: template: m: texts and output exceed the shared budget of " +
                                   std::to_string(limits::kTemplateBytesPerMessage) + " bytes");
  // Alone, each mapping's payload is well within the budget.
  EXPECT_TRUE(buildPayload(mapping("three", "alarm"), message));
}

TEST_F(DispatcherTest, DryRunReportsTheRequestsItWouldSend) {
  // The access key is empty on purpose: a dry run works without one, while a live delivery fails,
  // as MissingAccessKeyFailsTheFirstDelivery shows.
  configure(std::vector{mapping("a", "alarm"), mapping("b", "Termin")}, /*dryRun=*/true, /*accessKey=*/"");

  const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

  ASSERT_TRUE(got.ok()) << got.error->text();
  ASSERT_EQ(got.results.size(), 2u);
  const char* const paths[] = {"/api/v2/alarms", "/api/v2/events"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got.results[i].StatusCode, 200);
    // In a dry run the response is a JSON description of the request that would have been sent,
    // with status 200. Its body is written out again here so that it can be compared as text with
    // the expected payload.
    const auto echo = json::parse(got.results[i].Response);
    ASSERT_TRUE(echo) << got.results[i].Response;
    EXPECT_EQ(echo->at("path").as_string(), paths[i]);
    EXPECT_EQ(echo->at("method").as_string(), "POST");
    EXPECT_EQ(echo->at("dry_run").as_bool(), true);
    EXPECT_EQ(json::write(echo->at("body")),
              payloadText(mapping(i == 0 ? "a" : "b", i == 0 ? "alarm" : "Termin")));
  }
  EXPECT_TRUE(divera.requests().empty());
}

TEST_F(DispatcherTest, KeepsEachRequestForTheJournal) {
  configure(std::vector{mapping("a", "alarm"), mapping("b", "Mitteilung")});
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.body = R"({"success":true,"data":{"id":4711}})"});
  divera.on("POST", "/api/v2/news", fakes::Reply{.status = 201, .body = R"({"data":{"id":"n-1"}})"});

  const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

  ASSERT_TRUE(got.ok()) << got.error->text();
  EXPECT_TRUE(got.matched);
  EXPECT_EQ(got.outcome(), journal::Outcome::Delivered);
  ASSERT_EQ(got.deliveries.size(), 2u);
  const journal::Delivery& alarm = got.deliveries[0];
  EXPECT_EQ(alarm.mappingId, "a");
  EXPECT_EQ(alarm.mappingName, "Regel a");
  EXPECT_EQ(alarm.kind, journal::DeliveryKind::Alarm);
  EXPECT_EQ(alarm.method, "POST");
  EXPECT_EQ(alarm.path, "/api/v2/alarms");
  EXPECT_EQ(alarm.requestBody, payloadText(mapping("a", "alarm")));
  EXPECT_EQ(alarm.status, 200);
  // Taken from data.id in the reply. The news reply below has the string "n-1" there, which leaves
  // objectId unset without making the delivery fail.
  EXPECT_EQ(alarm.objectId, 4711);
  EXPECT_FALSE(alarm.dryRun);
  EXPECT_GT(alarm.duration.count(), 0);
  const journal::Delivery& news = got.deliveries[1];
  EXPECT_EQ(news.kind, journal::DeliveryKind::News);
  EXPECT_EQ(news.path, "/api/v2/news");
  EXPECT_EQ(news.status, 201);
  EXPECT_EQ(news.objectId, std::nullopt) << "an id that is no number names no object";

  // Same fixture, now as a dry run: the body is still kept for the journal, but as no server
  // answered there is no object id.
  configure(std::vector{mapping("a", "alarm")}, /*dryRun=*/true);
  const DispatchResult dry = dispatcher.Dispatch({}, kAlarm);
  EXPECT_EQ(dry.outcome(), journal::Outcome::DryRun);
  ASSERT_EQ(dry.deliveries.size(), 1u);
  EXPECT_TRUE(dry.deliveries[0].dryRun);
  EXPECT_EQ(dry.deliveries[0].requestBody, payloadText(mapping("a", "alarm")));
  EXPECT_EQ(dry.deliveries[0].objectId, std::nullopt);
}

TEST_F(DispatcherTest, MissingAccessKeyFailsTheFirstDelivery) {
  configure(std::vector{mapping("a", "alarm"), mapping("b", "news")}, /*dryRun=*/false, /*accessKey=*/"");

  const DispatchResult got = dispatcher.Dispatch({}, kAlarm);

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->text(), "Divera247 access_key is empty");
  // The failed attempt is still reported, with status 0 and no response field in the written
  // record. Mapping b is not tried.
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(json::writeRecord(got.results[0]),
            R"({"mapping_id":"a","mapping_name":"Regel a","target":"alarm","status_code":0})");
  EXPECT_TRUE(divera.requests().empty());
}

TEST_F(DispatcherTest, PassesTheRequestsStopTokenToTheClient) {
  configure(std::vector{mapping("a", "alarm")});
  // The slow reply ensures that no answer can arrive before the cancellation is noticed.
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.body = "{}", .delay = 10s});
  std::stop_source cancelled;
  // Stopped before the dispatch begins. The mapping is still matched and recorded, with status 0,
  // and the journal entry carries the same error text as the result.
  cancelled.request_stop();

  const DispatchResult got = dispatcher.Dispatch(cancelled.get_token(), kAlarm);

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error->kind(), base::ErrorKind::Cancelled) << got.error->text();
  ASSERT_EQ(got.results.size(), 1u);
  EXPECT_EQ(got.results[0].StatusCode, 0);
  ASSERT_EQ(got.deliveries.size(), 1u);
  EXPECT_EQ(got.deliveries[0].error, got.error->text());
  EXPECT_EQ(got.outcome(), journal::Outcome::Failed);
}

TEST_F(DispatcherTest, WorksOnOneSnapshotOfTheConfiguration) {
  configure(std::vector{mapping("a", "alarm"), mapping("b", "alarm")});
  // The first delivery disables every mapping; the message in flight still reaches both.
  divera.on("POST", "/api/v2/alarms", [this](const fakes::RecordedRequest&) {
    const auto status = store->Update([](config::Config& cfg) -> base::Status {
      for (config::Mapping& m : *cfg.Mappings) m.Enabled = false;
      return {};
    });
    EXPECT_TRUE(status);
    return fakes::Reply{.body = "{}"};
  });

  const DispatchResult first = dispatcher.Dispatch({}, kAlarm);
  EXPECT_TRUE(first.ok()) << first.error->text();
  EXPECT_EQ(first.results.size(), 2u);

  // A new dispatch takes a new snapshot, in which both mappings are disabled, so it ends as a
  // message without a match.
  const DispatchResult next = dispatcher.Dispatch({}, kAlarm);
  EXPECT_TRUE(next.results.empty());
  EXPECT_FALSE(next.ok());
}

// Templates show times in the zone of the snapshot the message is dispatched on.
TEST_F(DispatcherTest, RendersTimesInTheConfiguredZone) {
  config::Mapping timed = mapping("timed", "alarm");
  // Prints the same instant in two ways, through the Local method and through the date function,
  // so that both are held to the configured zone.
  timed.TextTemplate = R"({{.ReceivedAt.Local.Format "02.01.2006 15:04 MST"}} {{date "15:04" .ReceivedAt}})";
  configure(std::vector{timed});
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .body = "{}"});
  model::InboundMessage message = kAlarm;
  message.ReceivedAt = base::parseRFC3339("2024-05-01T18:04:05Z").value();
  // Stores the zone, dispatches, and returns the alarm text from the newest request. Earlier calls
  // leave their requests in the fake, hence back().
  const auto dispatchIn = [&](std::string zone) {
    const auto status = store->Update([&](config::Config& cfg) -> base::Status {
      cfg.Server.TimeZone = zone;
      return {};
    });
    EXPECT_TRUE(status) << status.error().text();
    EXPECT_TRUE(dispatcher.Dispatch({}, message).ok());
    const auto body = json::parse(divera.requests().back().body).value();
    return std::string(body.at("Alarm").at("text").as_string());
  };
  // 18:04 UTC is 20:04 in Berlin, two hours ahead in summer, and 15:34 in St. John's, two and a
  // half hours behind.
  EXPECT_EQ(dispatchIn("Europe/Berlin"), "01.05.2024 20:04 CEST 20:04");
  EXPECT_EQ(dispatchIn("America/St_Johns"), "01.05.2024 15:34 NDT 15:34");
  // The machine's zone for an empty name, and for a hand-edited one the database lacks.
  const std::string machine =
      base::formatLayout(message.ReceivedAt, base::TimeZone::machine(), "02.01.2006 15:04 MST 15:04");
  EXPECT_EQ(dispatchIn(""), machine);
  EXPECT_EQ(dispatchIn("Mars/Olympus"), machine);
}

// Covers the three shapes of a preview: a match with a payload, no match with neither payload nor
// error, and a match with an error in place of the payload.
TEST(Preview, ReportsMatchPayloadOrError) {
  const config::Mapping disabled = mapping("off", "news", false);
  const PreviewResult shown = Preview(disabled, kAlarm);
  EXPECT_TRUE(shown.matched);  // Enabled is not consulted
  ASSERT_TRUE(shown.payload);
  EXPECT_FALSE(shown.error);
  EXPECT_EQ(shown.payload->kind, "news");
  EXPECT_EQ(json::write(shown.payload->body), payloadText(disabled));

  // The channel would fit; only the source differs from the mapping's "ntfy".
  const PreviewResult other = Preview(mapping("x", "alarm"), {.Source = "gotify", .Channel = "alarm"});
  EXPECT_FALSE(other.matched);
  EXPECT_FALSE(other.payload);
  EXPECT_FALSE(other.error);

  config::Mapping broken = mapping("broken", "alarm");
  // The action is never closed, so the template cannot be parsed. The mapping still counts as
  // matched, since matching does not look at the templates.
  broken.TitleTemplate = "{{.Title";
  const PreviewResult failed = Preview(broken, kAlarm);
  EXPECT_TRUE(failed.matched);
  EXPECT_FALSE(failed.payload);
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->text().starts_with("template: m:1: ")) << failed.error->text();  // no prefix

  config::Mapping timed = mapping("timed", "alarm");
  timed.TextTemplate = "{{.ReceivedAt.Local.Format \"15:04\"}}";
  // kAlarm has no ReceivedAt, so the zero instant is rendered. At that time the zone data gives
  // Kolkata an offset of 5:53:28, so midnight UTC shows as 05:53, not 05:30.
  const PreviewResult inZone = Preview(timed, kAlarm, base::TimeZone::named("Asia/Kolkata").value());
  ASSERT_TRUE(inZone.payload);
  EXPECT_EQ(inZone.payload->body.at("Alarm").at("text"), "05:53") << "the zero instant in local mean time";
}

}  // namespace
}  // namespace kestrune::gateway
