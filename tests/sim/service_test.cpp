// The service's own Divera client and catalog request against the simulator
// over loopback: what the demo shows on the admin page, and how the failure
// modes surface as warnings and errors.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "divera/client.h"
#include "divera_sim/account.h"
#include "divera_sim/console.h"
#include "divera_sim/simulator.h"
#include "httpserver/catalog_reply.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/loopback.h"

namespace kestrune::sim {
namespace {

// RunningSimulator installs this key whatever the given options say, and several tests search the
// printed log for it to check that it is absent.
constexpr std::string_view kKey = "loopback-key-4711";

// Couples a Simulator to a loopback server whose handler forwards each request to serve(). The
// handler captures this, so the object has to stay where it was built for as long as a client
// talks to it.
class RunningSimulator {
 public:
  explicit RunningSimulator(Options options = {})
      : simulator_(withKey(std::move(options)), sampleAccount(), console_) {}

  // The settings are copied into the callback, so the returned client needs none of this
  // function's locals. It holds only the port number, so requests reach the simulator only while
  // this object lives. Passing another key or a shorter timeout is how tests provoke refusals and
  // timeouts.
  divera::Client client(std::string key = std::string(kKey), int64_t timeoutS = 10) const {
    config::DiveraConfig settings{.BaseURL = "http://127.0.0.1:" + std::to_string(server_.port()),
                                  .AccessKey = std::move(key),
                                  .UCR = 0,
                                  .TimeoutS = timeoutS};
    return divera::Client([settings] { return settings; });
  }

  // The catalog reply the admin page would get, decoded.
  json::Value catalog() const {
    // Runs the real catalog code against the simulator. The status check is an EXPECT because
    // ASSERT macros cannot be used in a function that returns a value. A body that does not parse
    // comes back as a null value, which the callers catch with ASSERT_TRUE(reply.is_object()).
    const divera::Client divera = client();
    const http::Response response = httpserver::diveraCatalogReply(divera, {});
    EXPECT_EQ(response.status, 200) << response.body;
    return json::parse(response.body).value_or(json::Value());
  }

  std::string printed() const { return out_.str(); }
  uint16_t port() const { return server_.port(); }

 private:
  // Runs inside the initializer of simulator_, so it is static and touches no member. It
  // overwrites an accessKey set by the test, which keeps client()'s default key valid.
  static Options withKey(Options options) {
    options.accessKey = kKey;
    return options;
  }

  // Members are built in this order and destroyed in reverse. The console needs the stream, the
  // simulator needs the console, and the server's handler needs the simulator, so the server comes
  // last and goes first.
  std::ostringstream out_;
  Console console_{out_};
  Simulator simulator_;
  testing::RunningServer server_{[this](const http::Request& r) { return simulator_.serve(r); }};
};

// A null list counts as 0, so an expected 0 covers both a kind that is absent from the catalog and
// one with an empty list.
size_t count(const json::Value& reply, const char* kind) {
  const json::Value& list = reply.at("catalog").at(kind);
  return list.is_null() ? 0 : list.as_array().size();
}

TEST(SimulatorOverLoopback, CatalogHoldsEveryUnitsMasterData) {
  const RunningSimulator sim;
  const json::Value reply = sim.catalog();
  ASSERT_TRUE(reply.is_object());
  EXPECT_TRUE(reply.at("warnings").as_array().empty()) << json::write(reply);

  // The expected totals are summed from the sample account itself, so extending that account does
  // not break the numbers here.
  size_t groups = 0, persons = 0, vehicles = 0;
  std::set<int64_t> clusters;
  for (const Unit& unit : sampleAccount().units) {
    groups += unit.groups.size();
    persons += unit.persons.size();
    vehicles += unit.vehicles.size();
    clusters.insert(unit.clusterID);
  }
  std::set<int64_t> units;
  for (const json::Value& unit : reply.at("catalog").at("units").as_array()) {
    units.insert(static_cast<int64_t>(unit.at("id").as_double()));
  }
  // Compared as sets: the order of the units does not matter, and a unit listed twice would go
  // unnoticed by this check.
  EXPECT_EQ(units, clusters);
  EXPECT_EQ(count(reply, "groups"), groups);
  EXPECT_EQ(count(reply, "persons"), persons);
  EXPECT_EQ(count(reply, "vehicles"), vehicles);
  // Each unit's items were told apart by their unit, the first pull's as well.
  for (const char* kind : {"groups", "persons", "vehicles"}) {
    for (const json::Value& item : reply.at("catalog").at(kind).as_array()) {
      EXPECT_NE(std::string(item.at("subtitle").as_string()).find("Cluster-ID "), std::string::npos)
          << json::write(item);
    }
  }

  const json::Value& d = reply.at("diagnostics");
  // One pull per cluster is expected, each of them successful. The v3 count stays 0 because
  // pull/all already delivers the persons, so the fallback is not needed.
  EXPECT_EQ(d.at("available_ucr_count").as_double(), clusters.size());
  EXPECT_EQ(d.at("v2_ucr_calls").as_double(), clusters.size());
  EXPECT_EQ(d.at("v2_ucr_successes").as_double(), clusters.size());
  EXPECT_EQ(d.at("v3_user_calls").as_double(), 0);
  EXPECT_EQ(d.at("person_source").as_string(), "v2 pull/all · cluster.consumer");
  EXPECT_EQ(sim.printed().find(kKey), std::string::npos) << sim.printed();
}

TEST(SimulatorOverLoopback, FailureModesBecomeCatalogWarnings) {
  Options options;
  // Three faults at once: one unit's pull fails, the remaining pulls carry no persons, and the v3
  // fallback for persons is refused.
  options.failingUCRs = {103};
  options.v2Persons = false;
  options.v3Forbidden = true;
  // The temporary simulator is gone after this statement. That is fine because catalog() returns a
  // decoded value that no longer needs the server.
  const json::Value reply = RunningSimulator(options).catalog();
  ASSERT_TRUE(reply.is_object());
  const json::Array& warnings = reply.at("warnings").as_array();
  // The warnings are read by position below: first the failed pull, 1 of 3 units, then the refused
  // v3 request with its HTTP 403. With exactly two expected, an extra warning also fails the test.
  ASSERT_EQ(warnings.size(), 2u) << json::write(reply);
  EXPECT_NE(std::string(warnings[0].as_string()).find("1 von 3"), std::string::npos) << warnings[0];
  EXPECT_NE(std::string(warnings[0].as_string()).find("Jugendfeuerwehr Musterstadt"), std::string::npos)
      << warnings[0];
  EXPECT_NE(std::string(warnings[1].as_string()).find("HTTP 403"), std::string::npos) << warnings[1];
  EXPECT_EQ(count(reply, "persons"), 0u);
  // Three units less the failing 103 leaves 2 successful pulls, so a single failure does not stop
  // the others.
  EXPECT_EQ(reply.at("diagnostics").at("v2_ucr_successes").as_double(), 2);
  EXPECT_EQ(reply.at("diagnostics").at("person_source").as_string(), "keine Personen verfügbar");
}

TEST(SimulatorOverLoopback, PersonsComeFromVersionThreeWhenPullAllHasNone) {
  Options options;
  options.v2Persons = false;
  const json::Value reply = RunningSimulator(options).catalog();
  ASSERT_TRUE(reply.is_object());
  size_t persons = 0;
  for (const Unit& unit : sampleAccount().units) persons += unit.persons.size();
  // The same total as with persons from pull/all, so switching the source loses nobody and counts
  // nobody twice.
  EXPECT_EQ(count(reply, "persons"), persons);
  // One successful v3 call is expected for each unit of the account, not one for the whole
  // account.
  EXPECT_EQ(reply.at("diagnostics").at("v3_user_successes").as_double(), sampleAccount().units.size());
  EXPECT_EQ(reply.at("diagnostics").at("person_source").as_string(), "v3 user-cluster-relations");
}

TEST(SimulatorOverLoopback, ClientCreatesAndSeesRefusals) {
  const RunningSimulator sim;
  json::Value alarm = json::Object{{"Alarm", json::Object{{"title", "FEUER 2"}, {"text", "Rauch"}}}};
  const divera::Result created = sim.client().Create({}, "alarms", alarm);
  ASSERT_TRUE(created.ok()) << created.error->text();
  EXPECT_EQ(created.response.StatusCode, 200);
  EXPECT_NE(created.response.Body.find("\"id\":1"), std::string::npos) << created.response.Body;

  // Same simulator and same body as the accepted create, so the key alone accounts for the
  // refusal.
  const divera::Result refused = sim.client("wrong-key").Create({}, "alarms", alarm);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.response.StatusCode, 403);
  EXPECT_TRUE(refused.error->text().starts_with("Divera247 API HTTP 403: ")) << refused.error->text();
}

TEST(SimulatorOverLoopback, StalledCreateRunsIntoTheClientTimeout) {
  Options options;
  options.stalledPaths = {"/api/v2/news"};
  const RunningSimulator sim(options);
  // A timeout of 1 s instead of the default 10 keeps the test short, as the stalled path sends no
  // reply while the client waits.
  const divera::Result result = sim.client(std::string(kKey), 1)
                                    .Create({}, "news", json::Object{{"News", json::Object{{"title", "x"}}}});
  ASSERT_FALSE(result.ok());
  // Status 0 means that no HTTP reply arrived, which sets a timeout apart from a refusal such as
  // the 403 above.
  EXPECT_EQ(result.response.StatusCode, 0);
}

json::Value alarmBody(std::string_view title) {
  return json::Object{{"Alarm", json::Object{{"title", title}}}};
}

// The closed flag has to be a JSON boolean; the simulator refuses the text "true" with a 400.
json::Value closeBody(std::string_view report) {
  return json::Object{{"Alarm", json::Object{{"closed", true}, {"report", report}}}};
}

TEST(SimulatorOverLoopback, ClientClosesAlarmsOnceAndListsTheirState) {
  const RunningSimulator sim;
  const divera::Client divera = sim.client();
  // The two creates get the ids 1 and 2 in this order, and the paths and the list checks below
  // rely on that.
  for (const char* title : {"Brand Lagerhalle", "Verkehrsunfall B 27"}) {
    const divera::Result created = divera.Create({}, "alarms", alarmBody(title));
    ASSERT_TRUE(created.ok()) << created.error->text();
  }

  const divera::Result closed =
      divera.Request({}, "POST", "/api/v2/alarms/close/1", {}, closeBody("Feuer aus"));
  ASSERT_TRUE(closed.ok()) << closed.error->text();
  EXPECT_NE(closed.response.Body.find("\"closed\":true"), std::string::npos) << closed.response.Body;

  struct Case {
    const char* name;
    std::string key, path;
    int64_t status;
  };
  // The cases build on the state so far: alarm 1 is closed, 3 is the first id not given out, and
  // alarm 2 is still open. The wrong key aims at alarm 2 so that the list below can show that the
  // refused close changed nothing.
  const Case refused[] = {
      {"closed already", std::string(kKey), "/api/v2/alarms/close/1", 400},
      {"unknown", std::string(kKey), "/api/v2/alarms/close/3", 404},
      {"wrong key", "wrong-key", "/api/v2/alarms/close/2", 403},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const divera::Result result = sim.client(c.key).Request({}, "POST", c.path, {}, closeBody("x"));
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.response.StatusCode, c.status);
    EXPECT_NE(result.response.Body.find("\"success\":false"), std::string::npos) << result.response.Body;
  }

  const divera::Result listed = divera.Request({}, "GET", "/api/v2/alarms");
  ASSERT_TRUE(listed.ok()) << listed.error->text();
  const json::Value list = json::parse(listed.response.Body).value_or(json::Value());
  ASSERT_TRUE(list.is_object()) << listed.response.Body;
  // The newest alarm comes first, so creating 1 and then 2 lists as [2,1].
  EXPECT_EQ(json::write(list.at("data").at("sorting")), "[2,1]");
  const json::Value& items = list.at("data").at("items");
  EXPECT_TRUE(items.at("1").at("closed").as_bool());
  EXPECT_EQ(items.at("1").at("report").as_string(), "Feuer aus");
  EXPECT_FALSE(items.at("2").at("closed").as_bool());
  EXPECT_EQ(items.at("2").at("title").as_string(), "Verkehrsunfall B 27");

  const std::string printed = sim.printed();
  EXPECT_EQ(printed.find(kKey), std::string::npos) << printed;
  // The brace right after the path shows that the query with the key was left out while the body
  // was still printed.
  EXPECT_NE(printed.find("POST /api/v2/alarms/close/1 {"), std::string::npos) << printed;
}

// Each create that reaches the simulator uses up one of the two failures, so the number and order
// of the requests matter. The client must also pass a 503 on without trying again: a hidden retry
// would turn the second create into a success.
TEST(SimulatorOverLoopback, FirstCreatesFailWithRetryAfterThenSucceed) {
  Options options;
  options.failFirst = 2;
  options.retryAfterS = 3;
  const RunningSimulator sim(options);
  const std::string body = json::write(alarmBody("FEUER 2"));
  // Sent as raw HTTP so that the Retry-After header can be read from the reply itself.
  // Content-Length has to equal the body's size in bytes, which is why the body is written out
  // first.
  const std::optional<testing::Reply> first =
      testing::fetch(sim.port(), "POST /api/v2/alarms?accesskey=" + std::string(kKey) +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                     "Content-Length: " +
                                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(first->headers.get("Retry-After"), "3");
  EXPECT_NE(first->body.find("\"success\":false"), std::string::npos) << first->body;

  const divera::Client divera = sim.client();
  const divera::Result second = divera.Create({}, "alarms", alarmBody("FEUER 2"));
  EXPECT_FALSE(second.ok());
  EXPECT_EQ(second.response.StatusCode, 503);
  const divera::Result third = divera.Create({}, "alarms", alarmBody("FEUER 2"));
  ASSERT_TRUE(third.ok()) << third.error->text();
  // Id 1 shows that the two failed creates took no id; the comma in the search text keeps ids such
  // as 10 from matching.
  EXPECT_NE(third.response.Body.find("\"id\":1,"), std::string::npos) << third.response.Body;
}

TEST(SimulatorOverLoopback, DelayedRepliesHoldNoThread) {
  using namespace std::chrono_literals;
  constexpr int kClients = 20;
  Options options;
  // RunningSimulator offers no way to set the server's own options, so this test wires up the same
  // parts by hand and has to set the key itself.
  options.accessKey = kKey;
  options.delay = 400ms;
  std::ostringstream out;
  Console console(out);
  Simulator simulator(options, sampleAccount(), console);
  http::Options one;
  one.maxWorkers = 1;  // a delay that took a thread would serve the clients one by one
  testing::RunningServer server([&](const http::Request& r) { return simulator.serve(r); }, one);

  const std::string request =
      "GET /api/v2/pull/all?accesskey=" + std::string(kKey) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<testing::LoopbackClient>> clients;
  const auto started = std::chrono::steady_clock::now();
  // All requests go out before the first reply is read. Reading inside this loop would make each
  // client wait out its own delay, and the times would add up even with a server that holds no
  // thread.
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::LoopbackClient>(server.port()));
    ASSERT_TRUE(clients.back()->send(request));
  }
  for (int i = 0; i < kClients; ++i) {
    const auto reply = clients[i]->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 400ms);
  // The limit is 400 ms * 20 / 4 = 2 s. Serving one by one would take at least 400 ms * 20 = 8 s,
  // so the limit tells the two apart and still leaves slow machines room beyond the 400 ms
  // minimum.
  EXPECT_LT(took, 400ms * kClients / 4);
}

}  // namespace
}  // namespace kestrune::sim
