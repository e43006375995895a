/*
 * Runs diveraCatalogReply against a fake Divera server and checks the HTTP reply, the JSON in it
 * and the requests that arrived. The path under test starts with a pull/all without a ucr, whose
 * failure fails the whole reply. Then each referenced unit except the active one is pulled, at
 * most six at a time. When that yields no persons, the v3 relations are asked cluster by cluster.
 * Failures after the first pull end up as warnings in a 200 reply, and the diagnostics counters
 * tell how many calls were made and how many succeeded.
 */
#include "httpserver/catalog_reply.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "divera/client.h"
#include "json/parse.h"
#include "json/record.h"
#include "support/fake_divera.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "catalog-key-0815";
constexpr char kPullAll[] = "/api/v2/pull/all";
constexpr char kRelations[] = "/api/v3/user-cluster-relations";

// Used both for the documents the fake serves and for the labels expected in warnings, so the two
// cannot drift apart.
std::string unitLabel(int64_t ucr) {
  return "Wache " + std::to_string(ucr);
}

// A pull/all document naming the units `ucrs` (cluster id 100 + reference id)
// and the active one, with `more` members of "data" besides.
std::string pullDocument(const std::vector<int64_t>& ucrs, int64_t active, const std::string& more = "") {
  std::string refs;
  for (const int64_t ucr : ucrs) {
    if (!refs.empty()) refs += ',';
    refs += R"({"id":)" + std::to_string(ucr) + R"(,"cluster_id":)" + std::to_string(100 + ucr) +
            R"(,"name":")" + unitLabel(ucr) + R"("})";
  }
  // `more` is pasted in as raw JSON after a comma, so it must be bare members without outer
  // braces. Without it, units {10} with 10 active give
  // {"data":{"ucr":[{"id":10,"cluster_id":110,"name":"Wache 10"}],"ucr_active":10}}.
  std::string data = R"("ucr":[)" + refs + R"(],"ucr_active":)" + std::to_string(active);
  if (!more.empty()) data += ',' + more;
  return R"({"data":{)" + data + "}}";
}

// One unit's own document: a group with id 1000 + reference id.
std::string unitDocument(int64_t ucr) {
  // The id tells which unit a group came from: 1010 can only be from unit 10. There are no persons
  // in here, so a test gets them from the first pull or from v3.
  return R"({"data":{"cluster":{"group":{")" + std::to_string(1000 + ucr) + R"(":{"name":"Gruppe )" +
         std::to_string(ucr) + R"("}}}}})";
}

// Returns an empty string for a request without a ucr, which is how the tests recognise the first
// pull.
std::string ucrOf(const fakes::RecordedRequest& request) {
  const auto found = request.query.find("ucr");
  return found == request.query.end() ? "" : found->second.front();
}

int64_t counter(const json::Value& reply, const char* name) {
  return static_cast<int64_t>(reply.at("diagnostics").at(name).as_double());
}

std::vector<std::string> texts(const json::Value& list) {
  std::vector<std::string> out;
  for (const json::Value& v : list.as_array()) out.emplace_back(v.as_string());
  return out;
}

// The items of one catalog list as (id, subtitle) pairs, in order.
std::vector<std::pair<int64_t, std::string>> listed(const json::Value& reply, const char* kind) {
  std::vector<std::pair<int64_t, std::string>> out;
  const json::Value& list = reply.at("catalog").at(kind);
  // A null list and an empty one both come back empty here; a test that must tell them apart looks
  // at the reply itself.
  if (list.is_null()) return out;
  for (const json::Value& item : list.as_array()) {
    const json::Object& m = item.as_object();
    // An item without a subtitle is reported as "", the same as one whose subtitle is empty.
    const json::Value* subtitle = m.if_contains("subtitle");
    out.emplace_back(static_cast<int64_t>(m.at("id").as_double()),
                     subtitle ? std::string(subtitle->as_string()) : "");
  }
  return out;
}

// Holds the fake server, the settings and the client for one test. The order of the members
// matters: settings reads divera.baseURL(), and the client's callback reads settings. The callback
// hands out the current settings, so a test can change a field such as AccessKey or TimeoutS
// before it asks for a reply. gtest builds a new fixture for each test, so recorded requests do
// not carry over.
class CatalogFlowTest : public ::testing::Test {
 protected:
  fakes::FakeDivera divera;
  config::DiveraConfig settings{.BaseURL = divera.baseURL(), .AccessKey = kKey, .UCR = 0, .TimeoutS = 10};
  divera::Client client{[this] { return settings; }};

  // Answers the first pull with `first` and each unit's pull as `unit` says.
  void pulls(std::string first, std::function<fakes::Reply(int64_t ucr)> unit) {
    // The handler owns `first` and `unit`, since it is called long after this function has
    // returned.
    divera.on("GET", kPullAll, [first = std::move(first), unit = std::move(unit)](const auto& request) {
      const std::string ucr = ucrOf(request);
      return ucr.empty() ? fakes::Reply{.body = first} : unit(std::stoll(ucr));
    });
  }

  // The reply, checked to be JSON, with its body decoded.
  json::Value fetch(int wantStatus, std::stop_token stop = {}) {
    const http::Response response = diveraCatalogReply(client, std::move(stop));
    EXPECT_EQ(response.status, wantStatus) << response.body;
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_TRUE(response.body.ends_with("}\n"));
    auto body = json::parse(response.body);
    EXPECT_TRUE(body.has_value()) << response.body;
    // ASSERT needs a function that returns void, so a body that does not parse is reported by the
    // EXPECT above and the caller gets a default value.
    return body ? *body : json::Value();
  }

  // Returns copies of the recorded requests with exactly this path, in recorded order; the query
  // is kept apart from the path.
  std::vector<fakes::RecordedRequest> requestsTo(std::string_view path) const {
    std::vector<fakes::RecordedRequest> out;
    for (const fakes::RecordedRequest& r : divera.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
};

TEST_F(CatalogFlowTest, FirstPullFailuresFailTheRequest) {
  struct Case {
    const char* name;
    std::string key;
    fakes::Reply reply;
    int status;
    std::string error;
    int64_t statusCode;
    std::string response;
  };
  // The first row never reaches the server: an empty key is refused beforehand, hence status_code
  // 0 and an empty response. That is why three rows leave two requests at the end.
  const Case cases[] = {
      {"empty access key", "", {}, 400, "Divera247 access_key is empty", 0, ""},
      {"key refused",
       kKey,
       {.status = 401, .body = R"({"message":"Invalid ACCESS_KEY"})"},
       400,
       R"(Divera247 API HTTP 401: {"message":"Invalid ACCESS_KEY"})",
       401,
       R"({"message":"Invalid ACCESS_KEY"})"},
      {"server error",
       kKey,
       {.status = 500, .contentType = "text/plain", .body = "<b>down</b>"},
       502,
       "Divera247 API HTTP 500: <b>down</b>",
       500,
       "<b>down</b>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.AccessKey = c.key;
    // Replaces the answer of the row before, so each row meets its own reply.
    divera.on("GET", kPullAll, c.reply);
    const http::Response response = diveraCatalogReply(client, {});
    EXPECT_EQ(response.status, c.status);
    const json::Value body = json::parse(response.body).value();
    // Exactly error, status_code and response; a further member would fail here.
    EXPECT_EQ(body.as_object().size(), 3u) << response.body;
    EXPECT_EQ(body.at("error").as_string(), c.error);
    EXPECT_EQ(body.at("status_code").as_double(), c.statusCode);
    EXPECT_EQ(body.at("response").as_string(), c.response);
  }
  // Nothing but the first pull was tried.
  EXPECT_EQ(divera.requests().size(), 2u);
}

TEST_F(CatalogFlowTest, FirstPullStatusFollowsWhatDiveraSaysNotItsWording) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    int status;
  };
  // The upstream status alone decides: 401 and 403 become 400, the rest become 502. Two rows have
  // "access_key" in the body and still expect 502, and two refusals without it expect 400, so a
  // search for that word in the body would fail both ways.
  const Case cases[] = {
      {"server error that names the key",
       {.status = 500, .body = R"({"error":"access_key lookup failed"})"},
       502},
      {"key forbidden without naming it", {.status = 403, .body = "forbidden"}, 400},
      {"key unknown without naming it", {.status = 401, .body = ""}, 400},
      {"other refusal that names the key", {.status = 400, .body = "bad access_key parameter"}, 502},
      {"rate limit", {.status = 429, .body = "slow down"}, 502},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    divera.on("GET", kPullAll, c.reply);
    const http::Response response = diveraCatalogReply(client, {});
    EXPECT_EQ(response.status, c.status) << response.body;
    const json::Value body = json::parse(response.body).value();
    EXPECT_EQ(body.at("status_code").as_double(), c.reply.status);
    EXPECT_EQ(body.at("response").as_string(), c.reply.body);
  }
}

TEST_F(CatalogFlowTest, FirstPullThatIsNoJSONFailsWithTheParserMessage) {
  // Arrives with a success status but ends in the middle of the object, so the failure comes from
  // the parser and not from HTTP.
  divera.on("GET", kPullAll, fakes::Reply{.body = "{\"data\": "});
  const json::Value body = fetch(502);
  ASSERT_TRUE(body.is_object());
  // Only error is present; status_code and response belong to refusals by the API.
  EXPECT_EQ(body.as_object().size(), 1u);
  const std::string error(body.at("error").as_string());
  EXPECT_TRUE(error.starts_with("Divera247-Antwort ist kein JSON: json: ")) << error;
  EXPECT_EQ(divera.requests().size(), 1u);
}

TEST_F(CatalogFlowTest, DocumentWithoutUnitsAsksV3OnceWithoutCluster) {
  // There is no "ucr" in the data, so no unit is known, and no cluster id either that v3 could be
  // asked for.
  divera.on("GET", kPullAll, fakes::Reply{.body = R"({"data": {"status": {"id": 1}}})"});
  divera.on("GET", kRelations, fakes::Reply{.body = "[]"});

  const http::Response response = diveraCatalogReply(client, {});

  EXPECT_EQ(response.status, 200);
  // Compared byte by byte, which also fixes the order of the members, the trailing newline and
  // that the lists are null, not [], when there are no units.
  EXPECT_EQ(response.body,
            R"({"catalog":{"units":null,"groups":null,"persons":null,"vehicles":null},)"
            R"("diagnostics":{"available_ucr_count":0,"person_count":0,)"
            R"("person_source":"keine Personen verfügbar","v2_ucr_calls":1,"v2_ucr_successes":1,)"
            R"("v3_user_calls":1,"v3_user_successes":1},"ok":true,"warnings":[]})"
            "\n");
  const auto v3 = requestsTo(kRelations);
  ASSERT_EQ(v3.size(), 1u);
  EXPECT_EQ(v3[0].query.count("clusterId"), 0u);
  EXPECT_EQ(divera.requests().size(), 2u);
}

TEST_F(CatalogFlowTest, ActiveUnitIsMarkedAndNotPulledAgain) {
  // Unit 11 is active, so the cluster data in this first document counts as its own. Its one
  // person is enough to keep v3 from being asked.
  pulls(pullDocument({10, 11, 12}, 11,
                     R"("cluster":{"group":{"7":{"name":"Atemschutz"}},)"
                     R"("consumer":{"8":{"firstname":"Erika","email":"e@x.de"}},)"
                     R"("vehicle":{"9":{"name":"HLF","issi":"4711"}}})"),
        [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr)}; });

  const json::Value reply = fetch(200);

  // A multiset, so that a unit pulled twice would show up as a second entry.
  std::multiset<std::string> pulled;
  for (const auto& r : requestsTo(kPullAll)) pulled.insert(ucrOf(r));
  EXPECT_EQ(pulled, (std::multiset<std::string>{"", "10", "12"}));
  EXPECT_EQ(counter(reply, "available_ucr_count"), 3);
  // The first pull counts too: 1 + units 10 and 12 = 3.
  EXPECT_EQ(counter(reply, "v2_ucr_calls"), 3);
  EXPECT_EQ(counter(reply, "v2_ucr_successes"), 3);
  EXPECT_EQ(counter(reply, "v3_user_calls"), 0);
  EXPECT_EQ(counter(reply, "person_count"), 1);
  EXPECT_EQ(reply.at("diagnostics").at("person_source").as_string(), "v2 pull/all · cluster.consumer");
  EXPECT_TRUE(requestsTo(kRelations).empty());
  EXPECT_TRUE(texts(reply.at("warnings")).empty());

  // The cluster id is 100 + 11, as pullDocument builds it.
  const std::string unit11 = "Einheit: Wache 11 · Cluster-ID 111";
  using Items = std::vector<std::pair<int64_t, std::string>>;
  // Units are listed under their cluster id, not their reference id: unit 10 appears as 110.
  EXPECT_EQ(listed(reply, "units"), (Items{{110, ""}, {111, ""}, {112, ""}}));
  EXPECT_EQ(listed(reply, "groups"), (Items{{7, unit11},
                                            {1010, "Einheit: Wache 10 · Cluster-ID 110"},
                                            {1012, "Einheit: Wache 12 · Cluster-ID 112"}}));
  EXPECT_EQ(listed(reply, "persons"), (Items{{8, "e@x.de · " + unit11}}));
  EXPECT_EQ(listed(reply, "vehicles"), (Items{{9, "4711 · " + unit11}}));
}

TEST_F(CatalogFlowTest, ActiveUnitOutsideTheReferencesPullsThemAll) {
  // Reference 99 is not in the list, so the first pull stands in for neither unit and both are
  // pulled: 1 + 2 = 3 calls. The group sits directly under "data" here, not under "cluster", and
  // must be found there as well.
  pulls(pullDocument({10, 11}, 99, R"("group":{"7":{"name":"Atemschutz"}})"),
        [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr)}; });
  const json::Value reply = fetch(200);
  EXPECT_EQ(counter(reply, "v2_ucr_calls"), 3);
  EXPECT_EQ(counter(reply, "v2_ucr_successes"), 3);
  EXPECT_EQ(requestsTo(kPullAll).size(), 3u);
  // Group 7 is kept but has no subtitle, as its document cannot be tied to a listed unit.
  EXPECT_EQ(listed(reply, "groups").front(), std::make_pair(int64_t{7}, std::string()));
}

TEST_F(CatalogFlowTest, FailingUnitsBecomeOneWarningAndTheRestArrives) {
  // Shorter than the 5 s delay of unit 3, which therefore runs into the timeout.
  settings.TimeoutS = 1;
  // No unit is active, so all seven are pulled. The person in the first document keeps v3 out of
  // this test, which would otherwise add to the warnings.
  pulls(pullDocument({1, 2, 3, 4, 5, 6, 7}, 0, R"("consumer":{"8":{"name":"Erika"}})"),
        [](int64_t ucr) -> fakes::Reply {
          switch (ucr) {
            case 1:
              return {.status = 500, .body = "kaputt"};
            case 2:
              return {.body = "<html>"};  // garbage
            case 3:
              return {.body = unitDocument(3), .delay = 5s};  // stalls
            case 4:
              return {.body = unitDocument(4) + "   ", .closeAfter = 10};  // cut off
            case 5:
              return {.status = 404, .body = ""};
            case 6:
              return {.body = R"(["no", {"units": "here"}])"};  // odd, but JSON
            default:
              return {.body = unitDocument(ucr)};
          }
        });

  const json::Value reply = fetch(200);

  EXPECT_EQ(reply.at("ok").as_bool(), true);
  EXPECT_EQ(counter(reply, "available_ucr_count"), 7);
  // The first pull and seven units, failed ones included.
  EXPECT_EQ(counter(reply, "v2_ucr_calls"), 8);
  // The first pull, unit 7 and also unit 6: its reply has an unexpected shape but is valid JSON,
  // so it counts as a success that adds nothing to the catalog.
  EXPECT_EQ(counter(reply, "v2_ucr_successes"), 3);
  const std::vector<std::string> warnings = texts(reply.at("warnings"));
  ASSERT_EQ(warnings.size(), 1u);
  const std::string head =
      "Stammdaten für 5 von 7 Divera247-Einheiten konnten über v2 pull/all nicht geladen werden. Beispiele: ";
  ASSERT_TRUE(warnings[0].starts_with(head)) << warnings[0];

  // Three examples, each naming a failed unit and its error; which three depends on arrival.
  std::vector<std::string> examples;
  std::string rest = warnings[0].substr(head.size());
  // Cuts off one example per turn and erases it along with the three characters of the separator.
  // What remains after the last separator is the third example, which is why it is added after the
  // loop.
  for (size_t at; (at = rest.find(" | ")) != std::string::npos; rest.erase(0, at + 3)) {
    examples.push_back(rest.substr(0, at));
  }
  examples.push_back(rest);
  ASSERT_EQ(examples.size(), 3u) << warnings[0];
  // Only the start of each error is compared, because the parser's and the transport's own wording
  // follows it.
  const std::map<std::string, std::string> failed = {
      {unitLabel(1), "Divera247 API HTTP 500: kaputt"},
      {unitLabel(2), "ungültiges JSON: json: "},
      {unitLabel(3), "Divera247 GET "},
      {unitLabel(4), "Divera247 GET "},
      {unitLabel(5), "Divera247 API HTTP 404: "},
  };
  std::set<std::string> named;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    const std::string label = example.substr(0, example.find(": "));
    // Must stop here on an unknown label, or failed.at below would throw. An example without ": "
    // is caught too, since its label is then the whole text.
    ASSERT_TRUE(failed.contains(label));
    // Skips the label and the two characters of ": " to reach the error.
    EXPECT_TRUE(example.substr(label.size() + 2).starts_with(failed.at(label)));
    named.insert(label);
  }
  // The set drops duplicates, so three entries mean three different units.
  EXPECT_EQ(named.size(), 3u);

  using Items = std::vector<std::pair<int64_t, std::string>>;
  // Of the units, only number 7 delivers a group: 1000 + 7, in cluster 100 + 7.
  EXPECT_EQ(listed(reply, "groups"), (Items{{1007, "Einheit: Wache 7 · Cluster-ID 107"}}));
  EXPECT_EQ(counter(reply, "person_count"), 1);
}

TEST_F(CatalogFlowTest, AtMostSixUnitsArePulledAtOnce) {
  std::vector<int64_t> ucrs;
  // Ten units are more than the limit, and the 400 ms delay keeps the first six open together long
  // enough to be counted.
  for (int64_t ucr = 10; ucr < 20; ++ucr) ucrs.push_back(ucr);
  pulls(pullDocument(ucrs, 0, R"("consumer":{"8":{"name":"Erika"}})"),
        [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr), .delay = 400ms}; });

  const json::Value reply = fetch(200);

  // An exact value: it fails when a seventh pull runs alongside and also when the pulls are not
  // run in parallel.
  EXPECT_EQ(divera.maxConcurrent(), 6u);
  // The first pull and ten units.
  EXPECT_EQ(counter(reply, "v2_ucr_calls"), 11);
  EXPECT_EQ(counter(reply, "v2_ucr_successes"), 11);
  EXPECT_EQ(listed(reply, "groups").size(), 10u);
  std::set<std::string> pulled;
  for (const auto& r : requestsTo(kPullAll)) pulled.insert(ucrOf(r));
  EXPECT_EQ(pulled.size(), 11u);  // each unit once, and the first pull
}

TEST_F(CatalogFlowTest, CancellingEndsWaitingAndRunningPulls) {
  // As long as the delay of the unit replies, so a quick end to this test can only come from the
  // cancellation.
  settings.TimeoutS = 120;
  std::vector<int64_t> ucrs;
  for (int64_t ucr = 1; ucr <= 8; ++ucr) ucrs.push_back(ucr);
  pulls(pullDocument(ucrs, 0),
        [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr), .delay = 120s}; });
  divera.on("GET", kRelations, fakes::Reply{.body = "[]"});

  std::stop_source cancel;
  json::Value reply;
  // The call blocks until the pulls end, so it runs on its own thread; `reply` is read only after
  // the join.
  std::thread request([&] { reply = fetch(200, cancel.get_token()); });
  // The first pull and six unit pulls are under way; two units wait for a slot.
  const bool started = divera.waitForRequests(7, 10s);
  // Stop and join come before the ASSERT on `started`: leaving the test with a thread that is
  // still joinable would end the whole program through std::terminate.
  cancel.request_stop();
  request.join();
  ASSERT_TRUE(started);

  EXPECT_EQ(divera.requests().size(), 7u);  // the waiting units never went out, nor did v3
  // The two units that were still waiting count as calls though no request went out: 1 + 8 = 9,
  // against 7 requests at the server.
  EXPECT_EQ(counter(reply, "v2_ucr_calls"), 9);
  // The first pull, which was answered before the cancellation.
  EXPECT_EQ(counter(reply, "v2_ucr_successes"), 1);
  const std::vector<std::string> warnings = texts(reply.at("warnings"));
  // Cancelling does not fail the reply: the status stays 200, with one warning for the units and
  // one for the person fallback.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Stammdaten für 8 von 8 Divera247-Einheiten")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("canceled")) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("Divera247-v3-Fallback für Personen fehlgeschlagen: ")) << warnings[1];
  EXPECT_TRUE(warnings[1].ends_with("request canceled")) << warnings[1];
}

TEST_F(CatalogFlowTest, PersonFallbackStopsAtItsFirstFailure) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string warning;
  };
  // The last row is a success for HTTP and valid JSON, but an object where a list is expected, so
  // it must count as a failed call as well.
  const Case cases[] = {
      {"not enabled for the key",
       {.status = 403, .body = "forbidden"},
       "Divera247 v3 Benutzer-Synchronisation ist für diesen Accesskey nicht freigeschaltet (HTTP 403). "
       "Personen werden ausschließlich aus v2 pull/all gelesen."},
      {"other failure",
       {.status = 500, .body = "kaputt"},
       "Divera247-v3-Fallback für Personen fehlgeschlagen: Divera247 API HTTP 500: kaputt"},
      {"unreadable reply",
       {.body = R"({"id": 1})"},
       "Divera247-v3-Benutzerantwort konnte nicht gelesen werden: json: "},
  };
  // Neither document names a person, so every reply goes on to the v3 fallback.
  pulls(pullDocument({10, 11}, 10), [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr)}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    divera.on("GET", kRelations, c.reply);
    // Requests pile up over the three rows, so each row is measured against the count before it.
    const size_t before = requestsTo(kRelations).size();

    const json::Value reply = fetch(200);

    const auto v3 = requestsTo(kRelations);
    // One request although there are two clusters: after 110 fails, 111 is not asked.
    ASSERT_EQ(v3.size(), before + 1);
    EXPECT_EQ(v3.back().query.at("clusterId"), std::vector<std::string>{"110"});
    EXPECT_EQ(counter(reply, "v3_user_calls"), 1);
    EXPECT_EQ(counter(reply, "v3_user_successes"), 0);
    EXPECT_EQ(counter(reply, "person_count"), 0);
    EXPECT_EQ(reply.at("diagnostics").at("person_source").as_string(), "keine Personen verfügbar");
    const std::vector<std::string> warnings = texts(reply.at("warnings"));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    // An empty list here, not null as in the reply for a document without units.
    EXPECT_TRUE(reply.at("catalog").at("persons").as_array().empty());
  }
}

TEST_F(CatalogFlowTest, PersonFallbackMergesEveryUnitsUsers) {
  pulls(pullDocument({10, 11, 12}, 10), [](int64_t ucr) { return fakes::Reply{.body = unitDocument(ucr)}; });
  // Every request must carry a clusterId, as at() throws without one. The reply for 111 holds
  // persons 1 and 111.
  divera.on("GET", kRelations, [](const fakes::RecordedRequest& request) {
    const std::string cluster = request.query.at("clusterId").front();
    // Everyone is in unit 110; each unit adds one person of its own.
    return fakes::Reply{
        .body = R"([{"id": 1, "cluster_id": 110, "user": {"firstname": "Alle", "lastname": "Einheiten"}},)"
                R"( {"id": )" +
                cluster + R"(, "cluster_id": )" + cluster + R"(, "user": {"email": "u)" + cluster +
                R"(@x.de"}}])"};
  });

  const json::Value reply = fetch(200);

  std::vector<std::string> clusters;
  for (const auto& r : requestsTo(kRelations)) clusters.push_back(r.query.at("clusterId").front());
  // Compared as a sequence, so the clusters must be asked in the order of the units. Unit 10 is
  // included although it is active.
  EXPECT_EQ(clusters, (std::vector<std::string>{"110", "111", "112"}));
  EXPECT_EQ(counter(reply, "v3_user_calls"), 3);
  EXPECT_EQ(counter(reply, "v3_user_successes"), 3);
  // Three replies with two entries each make six, but person 1 is in all of them and is kept once:
  // 1, 110, 111 and 112.
  EXPECT_EQ(counter(reply, "person_count"), 4);
  EXPECT_EQ(reply.at("diagnostics").at("person_source").as_string(), "v3 user-cluster-relations");
  using Items = std::vector<std::pair<int64_t, std::string>>;
  // The subtitle joins the email and the unit's cluster id; person 1 has no email, so only the
  // unit is left.
  EXPECT_EQ(listed(reply, "persons"), (Items{{1, "Einheit 110"},
                                             {110, "u110@x.de · Einheit 110"},
                                             {111, "u111@x.de · Einheit 111"},
                                             {112, "u112@x.de · Einheit 112"}}));
  EXPECT_TRUE(texts(reply.at("warnings")).empty());
}

}  // namespace
}  // namespace kestrune::httpserver
