/*
 * Drives the simulator by calling handle() directly, with no socket or server in between, and
 * checks status, headers, body and printed log. A Fixture holds one simulator over the sample
 * account, so ids, open alarms and the count of remaining failures carry over from one request to
 * the next within a test, and many checks depend on that order. Tests of waiting run handle() on a
 * second thread, because it blocks until the delay is over or the request's stop token fires. The
 * last two tests cover the helpers that turn a request into a printable line without its key.
 */
#include "divera_sim/simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stop_token>
#include <string>

#include "divera_sim/account.h"
#include "divera_sim/console.h"
#include "json/parse.h"
#include "json/write.h"

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

// The "key in other case" row below spells this value in capitals by hand, so changing the key
// here means changing it there too.
constexpr std::string_view kKey = "sim-key-0815";

// Fills in path, query and the full target the way a parsed request has them. The target is put
// together from the fields after the moves, since the parameters are moved from by then, and gets
// a question mark only if there is a query.
http::Request request(std::string method, std::string path, std::string rawQuery, std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  r.body = std::move(body);
  return r;
}

// Puts the valid key in front of further parameters: keyed("ucr=102") gives
// "accesskey=sim-key-0815&ucr=102".
std::string keyed(std::string_view rest = "") {
  std::string q = "accesskey=" + std::string(kKey);
  if (!rest.empty()) q += "&" + std::string(rest);
  return q;
}

// The order of the members matters: the console writes to the stream and the simulator to the
// console, so each has to be built before the one that uses it. withKey() replaces a key set in
// the options, so keyed() fits every Fixture.
struct Fixture {
  explicit Fixture(Options o = {}) : simulator(withKey(std::move(o)), sampleAccount(), console) {}
  static Options withKey(Options o) {
    o.accessKey = kKey;
    return o;
  }
  // Returns the finished reply on the calling thread, so a stalled path or a long delay blocks the
  // test that calls it directly.
  http::Response handle(const http::Request& r) { return simulator.handle(r); }

  std::ostringstream out;
  Console console{out};
  Simulator simulator;
};

// Returns a copy, and a null value when the body is not JSON. Callers that keep a reference into
// the result have to give the result a name first.
json::Value bodyOf(const http::Response& response) {
  auto value = json::parse(response.body);
  return value ? *value : json::Value();
}

TEST(Simulator, AnswersTheEndpointsLikeTheService) {
  struct Case {
    const char* name;
    std::string method, path, query, body;
    int status;
    std::string contains;  // a piece of the reply body
  };
  // The rows run from top to bottom against one simulator, so their order counts. "alarm" gets id
  // 1, "alarm in unit" becomes the second alarm, and the refused creates add none, which is why
  // "list" expects [2,1]. Another successful alarm row before "list" would change that. The close
  // rows are all refused, so alarm 1 is still open at the end.
  const Case cases[] = {
      {"no key", "GET", "/api/v2/pull/all", "", "", 403, "access_key"},
      {"wrong key", "GET", "/api/v2/pull/all", "accesskey=nope", "", 403, "access_key"},
      {"key in other case", "GET", "/api/v2/pull/all", "accesskey=SIM-KEY-0815", "", 403, "access_key"},
      {"key under other name", "GET", "/api/v2/pull/all", "AccessKey=" + std::string(kKey), "", 403, ""},
      {"default unit", "GET", "/api/v2/pull/all", keyed(), "", 200, "\"ucr_active\":101"},
      {"empty ucr is the default", "GET", "/api/v2/pull/all", keyed("ucr="), "", 200, "\"ucr_active\":101"},
      {"second unit", "GET", "/api/v2/pull/all", keyed("ucr=102"), "", 200, "\"ucr_active\":102"},
      {"unknown unit", "GET", "/api/v2/pull/all", keyed("ucr=999"), "", 403, "no access to ucr"},
      {"ucr no number", "GET", "/api/v2/pull/all", keyed("ucr=abc"), "", 403, "no access to ucr"},
      {"HEAD", "HEAD", "/api/v2/pull/all", keyed(), "", 200, ""},
      {"v3 of one unit", "GET", "/api/v3/user-cluster-relations", keyed("clusterId=5003"), "", 200, "20301"},
      {"v3 bad cluster", "GET", "/api/v3/user-cluster-relations", keyed("clusterId=x"), "", 400, "clusterId"},
      {"v3 needs the key", "GET", "/api/v3/user-cluster-relations", "", "", 403, "access_key"},
      {"alarm", "POST", "/api/v2/alarms", keyed(), R"({"Alarm":{"title":"FEUER 2"}})", 200, "\"id\":1"},
      {"alarm in unit", "POST", "/api/v2/alarms", keyed("ucr=103"), R"({"Alarm":{"title":"A"}})", 200,
       "\"cluster_id\":5003"},
      {"event", "POST", "/api/v2/events", keyed(), R"({"Event":{"title":"Übung"}})", 200, "\"success\":true"},
      {"news", "POST", "/api/v2/news", keyed(), R"({"News":{"title":"Info"}})", 200, "\"title\":\"Info\""},
      {"wrong wrapper", "POST", "/api/v2/news", keyed(), R"({"Alarm":{"title":"x"}})", 400,
       "object \\\"News"},
      {"no JSON", "POST", "/api/v2/alarms", keyed(), "FEUER", 400, "JSON object"},
      {"empty title", "POST", "/api/v2/alarms", keyed(), R"({"Alarm":{"title":""}})", 400, "Alarm.title"},
      {"title no text", "POST", "/api/v2/alarms", keyed(), R"({"Alarm":{"title":5}})", 400, "Alarm.title"},
      {"create in unknown unit", "POST", "/api/v2/alarms", keyed("ucr=7"), R"({"Alarm":{"title":"x"}})", 403,
       "no access"},
      {"create needs the key", "POST", "/api/v2/alarms", "", R"({"Alarm":{"title":"x"}})", 403, "access_key"},
      {"close, no JSON", "POST", "/api/v2/alarms/close/1", keyed(), "closed", 400, "closed"},
      {"close, not closing", "POST", "/api/v2/alarms/close/1", keyed(), R"({"Alarm":{"closed":false}})", 400,
       "closed"},
      {"close, closed as text", "POST", "/api/v2/alarms/close/1", keyed(), R"({"Alarm":{"closed":"true"}})",
       400, "closed"},
      {"close, wrong wrapper", "POST", "/api/v2/alarms/close/1", keyed(), R"({"Event":{"closed":true}})", 400,
       "closed"},
      {"close, report no text", "POST", "/api/v2/alarms/close/1", keyed(),
       R"({"Alarm":{"closed":true,"report":7}})", 400, "Alarm.report"},
      {"close, id no number", "POST", "/api/v2/alarms/close/x1", keyed(), R"({"Alarm":{"closed":true}})", 404,
       "no alarm with id \\\"x1"},
      {"close needs the key", "POST", "/api/v2/alarms/close/1", "", R"({"Alarm":{"closed":true}})", 403,
       "access_key"},
      {"close by GET", "GET", "/api/v2/alarms/close/1", keyed(), "", 405, ""},
      {"list", "GET", "/api/v2/alarms", keyed(), "", 200, "\"sorting\":[2,1]"},
      {"list needs the key", "GET", "/api/v2/alarms", "", "", 403, "access_key"},
      {"unknown path", "GET", "/api/v2/nothing", keyed(), "", 404, ""},
      {"wrong method", "GET", "/api/v2/events", keyed(), "", 405, ""},
  };
  Fixture f;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = f.handle(request(c.method, c.path, c.query, c.body));
    EXPECT_EQ(response.status, c.status) << response.body;
    EXPECT_NE(response.body.find(c.contains), std::string::npos) << response.body;
    // Every other status has to come with a JSON body that ends in a newline. The HEAD row is
    // checked as well, so handle() gives HEAD the same kind of body as GET. The test goes by
    // status alone, so the 404 for an unreadable alarm id skips these checks too.
    if (c.status != 404 && c.status != 405) {
      EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
      EXPECT_TRUE(response.body.ends_with("}\n") || response.body.ends_with("]\n")) << response.body;
    }
  }
}

TEST(Simulator, CountsIdsPerKind) {
  Fixture f;
  // Posts and returns the id from the reply's data, so each check below is a create and its id in
  // one line.
  const auto post = [&f](const char* path, const char* body) {
    return bodyOf(f.handle(request("POST", path, keyed(), body))).at("data").at("id").to_number<int64_t>();
  };
  EXPECT_EQ(post("/api/v2/alarms", R"({"Alarm":{"title":"a"}})"), 1);
  EXPECT_EQ(post("/api/v2/alarms", R"({"Alarm":{"title":"b"}})"), 2);
  // News starts at 1 again although two alarms exist, as each kind has a counter of its own.
  EXPECT_EQ(post("/api/v2/news", R"({"News":{"title":"c"}})"), 1);
  // A refused request gets no id.
  EXPECT_EQ(f.handle(request("POST", "/api/v2/alarms", keyed(), "{}")).status, 400);
  // 3 and not 4: the refused create in between did not move the counter on.
  EXPECT_EQ(post("/api/v2/alarms", R"({"Alarm":{"title":"d"}})"), 3);
}

TEST(Simulator, AlarmsKeepTheirStateUntilClosed) {
  Fixture f;
  const auto post = [&f](std::string path, std::string body) {
    return f.handle(request("POST", std::move(path), keyed(), std::move(body)));
  };
  // Fetches the list afresh on each call. The result is a copy, so a list taken earlier still
  // shows the state from before a close.
  const auto list = [&f] { return bodyOf(f.handle(request("GET", "/api/v2/alarms", keyed()))); };
  ASSERT_EQ(post("/api/v2/alarms", R"({"Alarm":{"title":"Brand","text":"Halle 3"}})").status, 200);
  ASSERT_EQ(post("/api/v2/alarms", R"({"Alarm":{"title":"VU","text":"B 27"}})").status, 200);
  // Events and news are no alarms and have their own ids.
  ASSERT_EQ(post("/api/v2/events", R"({"Event":{"title":"Übung"}})").status, 200);

  // Given a name because the reference below points into it; a temporary would be gone by then.
  const json::Value open = list();
  EXPECT_EQ(json::write(open.at("data").at("sorting")), "[2,1]");
  const json::Value& first = open.at("data").at("items").at("1");
  EXPECT_EQ(first.at("title").as_string(), "Brand");
  EXPECT_EQ(first.at("text").as_string(), "Halle 3");
  // The create named no unit, so the alarm belongs to the default unit 101, whose cluster is 5001.
  EXPECT_EQ(first.at("cluster_id").to_number<int64_t>(), 5001);
  EXPECT_EQ(first.at("closed").as_bool(), false);
  EXPECT_GT(first.at("ts_create").to_number<int64_t>(), 0);

  const http::Response closed =
      post("/api/v2/alarms/close/1", R"({"Alarm":{"closed":true,"report":"Feuer aus"}})");
  ASSERT_EQ(closed.status, 200) << closed.body;
  // The decoded body needs a name of its own, since data refers into it for the checks that
  // follow.
  const json::Value closedBody = bodyOf(closed);
  const json::Value& data = closedBody.at("data");
  EXPECT_EQ(data.at("id").to_number<int64_t>(), 1);
  EXPECT_EQ(data.at("closed").as_bool(), true);
  EXPECT_EQ(data.at("report").as_string(), "Feuer aus");
  // The close request sent no title, so finding it here shows that closing adds to the stored
  // alarm and does not replace it.
  EXPECT_EQ(data.at("title").as_string(), "Brand");
  // Create and close can fall on the same timestamp, so equal values have to pass.
  EXPECT_GE(data.at("ts_close").to_number<int64_t>(), data.at("ts_create").to_number<int64_t>());

  const http::Response again = post("/api/v2/alarms/close/1", R"({"Alarm":{"closed":true}})");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(bodyOf(again).at("success").as_bool(), false);
  // The refused second close leaves the first report in place.
  const json::Value after = list();
  EXPECT_EQ(after.at("data").at("items").at("1").at("report").as_string(), "Feuer aus");
  EXPECT_EQ(after.at("data").at("items").at("2").at("closed").as_bool(), false);
  // The next id not given out, two numbers below the first id, and one too large for 64 bits. Each
  // has to end as an unknown alarm with a 404, so a number that overflows must not wrap round to
  // an existing id.
  for (const char* id : {"3", "0", "-1", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    const http::Response unknown =
        post(std::string("/api/v2/alarms/close/") + id, R"({"Alarm":{"closed":true}})");
    EXPECT_EQ(unknown.status, 404) << unknown.body;
    EXPECT_EQ(bodyOf(unknown).at("success").as_bool(), false);
  }
  // Without a report the alarm closes all the same.
  EXPECT_EQ(post("/api/v2/alarms/close/2", R"({"Alarm":{"closed":true}})").status, 200);
}

// One count of failures is shared by creates and closes of every kind. The three requests in the
// table use up the 3 configured here, so adding or removing a row means changing failFirst as
// well.
TEST(Simulator, FirstCreatesAndClosesFailThenSucceed) {
  Options o;
  o.failFirst = 3;
  o.failStatus = 429;
  o.retryAfterS = 5;
  Fixture f(o);
  const std::string alarm = R"({"Alarm":{"title":"x"}})";
  // Neither reads nor refused keys use up a failure.
  EXPECT_EQ(f.handle(request("GET", "/api/v2/pull/all", keyed())).status, 200);
  // The key is checked before the failure is counted, so this request gets its 403 and leaves all
  // three failures for the table.
  EXPECT_EQ(f.handle(request("POST", "/api/v2/alarms", "accesskey=wrong", alarm)).status, 403);

  // Each row uses up one failure. No alarm 1 exists yet when the close runs, so its 429 also shows
  // that the failure comes before the lookup of the alarm, which would give a 404.
  const http::Request failing[] = {
      request("POST", "/api/v2/alarms", keyed(), alarm),
      request("POST", "/api/v2/alarms/close/1", keyed(), R"({"Alarm":{"closed":true}})"),
      // Not even an invalid body gets past the failure.
      request("POST", "/api/v2/news", keyed(), "{}"),
  };
  for (const http::Request& r : failing) {
    SCOPED_TRACE(r.path);
    const http::Response response = f.handle(r);
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(response.headers.get("Retry-After"), "5");
    EXPECT_EQ(bodyOf(response).at("success").as_bool(), false);
    // The reply's text follows the configured status: this phrase belongs to 429, while the
    // default 503 gives "Service Unavailable".
    EXPECT_NE(response.body.find("Too Many Requests"), std::string::npos) << response.body;
  }
  const http::Response created = f.handle(request("POST", "/api/v2/alarms", keyed(), alarm));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.headers.get("Retry-After"), "");
  // The failed create made no alarm.
  EXPECT_EQ(bodyOf(created).at("data").at("id").to_number<int64_t>(), 1);
  EXPECT_EQ(
      f.handle(request("POST", "/api/v2/alarms/close/1", keyed(), R"({"Alarm":{"closed":true}})")).status,
      200);
}

// Sets only the number of failures, so the 503 and the lack of a Retry-After header are the
// defaults of the options.
TEST(Simulator, FailuresWithoutRetryAfterByDefault) {
  Options o;
  o.failFirst = 1;
  Fixture f(o);
  const http::Response failed =
      f.handle(request("POST", "/api/v2/events", keyed(), R"({"Event":{"title":"x"}})"));
  EXPECT_EQ(failed.status, 503);
  // Asks has() and not get(), to tell a header that is missing from one that is sent empty.
  EXPECT_FALSE(failed.headers.has("Retry-After"));
  EXPECT_NE(failed.body.find("Service Unavailable"), std::string::npos) << failed.body;
  // The same request again succeeds, since the single failure is used up.
  EXPECT_EQ(f.handle(request("POST", "/api/v2/events", keyed(), R"({"Event":{"title":"x"}})")).status, 200);
}

TEST(Simulator, PullsDifferPerUnit) {
  Fixture f;
  const std::string first = f.handle(request("GET", "/api/v2/pull/all", keyed("ucr=101"))).body;
  const std::string second = f.handle(request("GET", "/api/v2/pull/all", keyed("ucr=102"))).body;
  // A vehicle's name marks each unit's data. The first unit's vehicle must be missing from the
  // second reply, which rules out a simulator that ignores ucr or returns the data of all units.
  EXPECT_NE(first.find("HLF 20"), std::string::npos);
  EXPECT_EQ(second.find("HLF 20"), std::string::npos);
  EXPECT_NE(second.find("LF 10"), std::string::npos);
}

TEST(Simulator, FailureModes) {
  Options o;
  o.v3Forbidden = true;
  o.v2Persons = false;
  o.failingUCRs = {102};
  Fixture f(o);
  EXPECT_EQ(f.handle(request("GET", "/api/v3/user-cluster-relations", keyed())).status, 403);
  // The pull of the listed unit 102 fails with a 500, while 103 below still answers.
  EXPECT_EQ(f.handle(request("GET", "/api/v2/pull/all", keyed("ucr=102"))).status, 500);
  const http::Response other = f.handle(request("GET", "/api/v2/pull/all", keyed("ucr=103")));
  EXPECT_EQ(other.status, 200);
  // Without persons the whole consumer part is missing from the pull, not just empty, and the
  // vehicles stay.
  EXPECT_EQ(other.body.find("consumer"), std::string::npos) << other.body;
  EXPECT_NE(other.body.find("vehicle"), std::string::npos) << other.body;
  // The failure modes never open the door for a wrong key.
  EXPECT_EQ(f.handle(request("GET", "/api/v2/pull/all", "ucr=102")).status, 403);
}

// A handler that never returns hangs the test; waiting on a future turns that
// into a failure.
bool finishes(std::future<http::Response>& running) {
  return running.wait_for(30s) == std::future_status::ready;
}

TEST(Simulator, StalledPathWaitsUntilTheClientLeaves) {
  Options o;
  o.stalledPaths = {"/api/v2/alarms"};
  Fixture f(o);
  // Stands in for the connection: its stop request is what the simulator sees when a client hangs
  // up.
  std::stop_source client;
  http::Request r = request("POST", "/api/v2/alarms", keyed(), R"({"Alarm":{"title":"x"}})");
  r.stop = client.get_token();
  // handle() blocks on a stalled path, so it runs on a thread of its own while the test plays the
  // client.
  auto running = std::async(std::launch::async, [&] { return f.handle(r); });
  // Still waiting after 100 ms shows that the path really is held. Without this check a handler
  // that answered at once would pass as well.
  EXPECT_EQ(running.wait_for(100ms), std::future_status::timeout);
  client.request_stop();
  ASSERT_TRUE(finishes(running));
  // The log is read only once the future is ready. The handler's thread writes to the same stream,
  // so reading earlier would be a data race.
  EXPECT_NE(f.out.str().find("client went away"), std::string::npos) << f.out.str();
  // Other paths still answer.
  EXPECT_EQ(f.handle(request("GET", "/api/v2/pull/all", keyed())).status, 200);
}

// Here the stop is requested before the request is even handled, so the wait has to notice a token
// that has already fired. The delay of 10 min is far beyond the 30 s that finishes() allows, so
// waiting it out cannot pass.
TEST(Simulator, DelayEndsWhenTheClientLeaves) {
  Options o;
  o.delay = 10min;
  Fixture f(o);
  std::stop_source client;
  client.request_stop();
  http::Request r = request("GET", "/api/v2/pull/all", keyed());
  r.stop = client.get_token();
  auto running = std::async(std::launch::async, [&] { return f.handle(r); });
  ASSERT_TRUE(finishes(running));
}

TEST(Simulator, PrintsEachRequestWithoutItsKey) {
  Fixture f;
  f.handle(request("GET", "/api/v2/pull/all", keyed("ucr=102")));
  // Carries the key twice, under differently written names. Only the lower-case name is accepted
  // as the key, but both have to be missing from the log, so the printing is stricter than the
  // check of the key.
  f.handle(request("POST", "/api/v2/alarms", "ucr=101&AccessKey=" + std::string(kKey) + "&" + keyed(),
                   R"({"Alarm":{"title":"FEUER 3"}})"));
  // %6B is the letter k, so the name decodes to accesskey.
  f.handle(request("GET", "/api/v2/pull/all", "access%6Bey=" + std::string(kKey)));
  const std::string printed = f.out.str();
  EXPECT_EQ(printed.find(kKey), std::string::npos) << printed;
  // The number in brackets ties a reply to its request and starts at 1 for each new simulator. The
  // line break right after ucr=102 shows that nothing else of the query was printed.
  EXPECT_NE(printed.find("[1] GET /api/v2/pull/all?ucr=102\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[1] -> 200 ("), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"([2] POST /api/v2/alarms?ucr=101 {"Alarm":{"title":"FEUER 3"}})"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find(R"([2] -> 200 {"data":{"cluster_id":5001,"id":1,)"), std::string::npos) << printed;
  // A percent-encoded name is still the key's, accepted and left out alike.
  EXPECT_NE(printed.find("[3] GET /api/v2/pull/all\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("[3] -> 200 "), std::string::npos) << printed;
}

TEST(PrintableTarget, LeavesOutTheKey) {
  struct Case {
    const char* rawQuery;
    const char* printed;
  };
  // Names are compared decoded, in full and without regard to case: ACCESSKEY is left out,
  // accesskeys stays. Empty parts between separators vanish, and the question mark goes when
  // nothing is left, so "&&x=1&" prints as "/p?x=1".
  const Case cases[] = {
      {"", "/p"},
      {"accesskey=k", "/p"},
      {"accesskey=k&ucr=1", "/p?ucr=1"},
      {"ucr=1&ACCESSKEY=k&clusterId=2", "/p?ucr=1&clusterId=2"},
      {"access%6Bey=k", "/p"},                // the name decodes to the key's
      {"accesskey", "/p"},                    // no value, still the key's name
      {"a%zz=k&ucr=1", "/p?a%zz=***&ucr=1"},  // a name we cannot read hides its value
      {"&&x=1&", "/p?x=1"},
      {"accesskeys=1", "/p?accesskeys=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawQuery);
    EXPECT_EQ(printableTarget(request("GET", "/p", c.rawQuery)), c.printed);
  }
}

TEST(PrintableBody, KeepsOneLineAndCutsLongBodies) {
  // A body that is JSON is written anew in compact form, which removes its line breaks and spaces.
  EXPECT_EQ(printableBody("{ \"a\" :\n 1 }"), R"({"a":1})");
  // Any other text is quoted and its control characters are escaped. The sample holds the terminal
  // sequence that clears the screen, which would take effect if it were printed raw.
  EXPECT_EQ(printableBody("line\nnext\x1b[2J"), R"("line\nnext\x1b[2J")");
  // 9 characters before the text, 100000 in it and 2 after it make 100011 bytes, so the printed
  // form has to end in "... (100011 bytes)".
  const std::string big = R"({"text":")" + std::string(100000, 'x') + R"("})";
  const std::string printed = printableBody(big);
  EXPECT_LT(printed.size(), 10000u);
  // Shows only the first 80 characters on failure, so that a body that was not cut does not flood
  // the test output.
  EXPECT_TRUE(printed.ends_with("... (" + std::to_string(big.size()) + " bytes)")) << printed.substr(0, 80);
}

}  // namespace
}  // namespace kestrune::sim
