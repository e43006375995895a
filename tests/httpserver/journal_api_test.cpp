// The journal's admin API: pages newest first with keyset paging, the filters,
// German messages for parameters out of range, hostile filter values, one entry
// with its bodies, the statistics, and the gate in front of it all.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/time.h"
#include "json/parse.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::AdminSession;
using testing::makeRequest;

// The base of the times in this file. Entries, the refused sender and the session's clock are all
// placed relative to it, so the expected timestamps and windows do not depend on the day the tests
// run.
const base::Instant kNoon = base::parseRFC3339("2024-05-01T12:00:00Z").value();

base::Instant minutesAfterNoon(int minutes) {
  return {.seconds = kNoon.seconds + minutes * 60, .nanos = 0};
}

// Entry n (1-based, received n minutes after noon) as recorded: every third from ntfy,
// every fourth failed with its delivery through "m-fail".
journal::Entry entry(int n) {
  // Of the ten entries the fixture records, 4 and 8 fail. The expected lists and the statistics
  // below are worked out from this rule and the two modulo rules for source and channel, so a
  // change here changes them all.
  const bool failed = n % 4 == 0;
  // Entry 5 alone has a percent sign and an underscore in its message. Both are wildcards in SQL's
  // LIKE, so a search that did not take them literally would find the other entries too.
  journal::Entry e{.receivedAt = minutesAfterNoon(n),
                   .source = n % 3 == 0 ? "ntfy" : "webhook",
                   .channel = n % 2 == 0 ? "even" : "odd",
                   .title = "Meldung " + std::to_string(n),
                   .message = n == 5 ? "100% Rauch_entwicklung" : "Text",
                   .senderAddress = "192.0.2.7",
                   .raw = {.text = R"({"n":)" + std::to_string(n) + "}"},
                   .outcome = failed ? journal::Outcome::Failed : journal::Outcome::Delivered,
                   .replyStatus = failed ? 502 : 200,
                   .duration = 12ms};
  // A failed delivery has an error text and no object id, a good one has object id 9 and an empty
  // error.
  e.deliveries.push_back({.mappingId = failed ? "m-fail" : "m-ok",
                          .mappingName = "Regel",
                          .method = "POST",
                          .path = "/api/v2/alarms",
                          .requestBody = R"({"Alarm":{"title":"t"}})",
                          .status = failed ? 500 : 200,
                          .response = failed ? "boom" : R"({"data":{"id":9}})",
                          .objectId = failed ? std::nullopt : std::optional<int64_t>(9),
                          .error = failed ? "Divera247 API HTTP 500: boom" : "",
                          .duration = 10ms});
  return e;
}

// Gives each test its own journal with ten known entries and a clock fixed at 12:30, twenty
// minutes after the last of them. The helpers build on one another: ids reads a page through
// getJSON, which checks status and content type of what get returns.
class JournalAPI : public ::testing::Test {
 protected:
  // Ten entries, ids 1 to 10 in the order received, the last 30 minutes after noon.
  JournalAPI() : admin([] { return minutesAfterNoon(30); }) {
    // Recording in ascending order makes entry n get id n, which lets the tests use the two as one
    // number.
    for (int n = 1; n <= 10; ++n) admin.journal().record(entry(n));
    // Waits until the entries are written, as the tests read them back through the API. EXPECT is
    // used because the ASSERT macros return from the function and so do not compile in a
    // constructor.
    EXPECT_TRUE(admin.journal().flush());
  }

  http::Response get(const std::string& target) { return admin.sendAsAdmin(makeRequest("GET", target)); }

  // Refusals are held to the same form as answers: with status 400 or 404 the reply must still be
  // a JSON object with the JSON content type.
  json::Object getJSON(const std::string& target, int status = 200) {
    const http::Response reply = get(target);
    EXPECT_EQ(reply.status, status) << target << ": " << reply.body;
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
    auto parsed = json::parse(reply.body);
    // A function that returns a value cannot use ASSERT, so a bad body is reported as a failure
    // and an empty object goes back to the caller.
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << reply.body;
      return {};
    }
    return parsed->get_object();
  }

  // The ids of the page's entries, in its order.
  std::vector<int> ids(const std::string& query) {
    const json::Object page = getJSON("/ui/api/journal" + query);
    std::vector<int> out;
    if (const json::Value* entries = page.if_contains("entries")) {
      for (const json::Value& e : entries->get_array())
        out.push_back(static_cast<int>(e.at("id").get_double()));
    }
    return out;
  }

  AdminSession admin;
};

// A page is continued by key, not by offset: next_before is the id of the page's last entry, and
// before excludes that id. With limit 4 the first page is 10 to 7 and gives 7, and before=7 then
// starts at 6.
TEST_F(JournalAPI, PagesNewestFirstByKey) {
  json::Object page = getJSON("/ui/api/journal?limit=4");
  EXPECT_EQ(page.at("next_before").get_double(), 7);
  const json::Value& newest = page.at("entries").at(0);
  EXPECT_EQ(newest.at("id").get_double(), 10);
  EXPECT_EQ(newest.at("received_at").get_string(), "2024-05-01T12:10:00Z");
  EXPECT_EQ(newest.at("title").get_string(), "Meldung 10");
  EXPECT_EQ(newest.at("outcome").get_string(), "delivered");
  EXPECT_EQ(newest.at("duration_ms").get_double(), 12);
  // A page carries what the table shows, not the bodies.
  EXPECT_EQ(newest.get_object().if_contains("raw"), nullptr);
  const json::Value& rule = newest.at("deliveries").at(0);
  EXPECT_EQ(rule.at("mapping_id").get_string(), "m-ok");
  EXPECT_EQ(rule.at("object_id").get_double(), 9);
  EXPECT_EQ(rule.get_object().if_contains("request_body"), nullptr);

  EXPECT_EQ(ids("?limit=4"), (std::vector<int>{10, 9, 8, 7}));
  EXPECT_EQ(ids("?limit=4&before=7"), (std::vector<int>{6, 5, 4, 3}));
  // Only 2 and 1 are left below 3, fewer than the limit, so next_before is null and tells the
  // client to stop.
  page = getJSON("/ui/api/journal?limit=4&before=3");
  EXPECT_TRUE(page.at("next_before").is_null());
  EXPECT_EQ(ids("?limit=4&before=3"), (std::vector<int>{2, 1}));
  EXPECT_EQ(ids("").size(), 10u);  // 50 unless asked
}

// Filters are combined with AND, and unknown parameters are ignored. The lower time bound is
// inclusive and the upper exclusive: 14:03+02:00 is 12:03 UTC, so with until 12:05 entries 3 and 4
// remain. The plus sign of an offset is sent as %2B because a bare plus in a query is read as a
// blank.
TEST_F(JournalAPI, Filters) {
  const struct {
    const char* query;
    std::vector<int> want;
  } cases[] = {
      {"?outcome=failed", {8, 4}},
      {"?outcome=partial", {}},
      {"?source=ntfy", {9, 6, 3}},
      {"?source=ntfy&channel=even", {6}},
      {"?mapping=m-fail", {8, 4}},
      {"?q=meldung%201", {10, 1}},  // in the title, either letter case
      {"?q=rauch", {5}},            // in the message
      {"?since=2024-05-01T12:08:00Z", {10, 9, 8}},
      {"?until=2024-05-01T12:02:00%2B00:00", {1}},
      {"?since=2024-05-01T14:03:00%2B02:00&until=2024-05-01T12:05:00Z", {4, 3}},
      {"?outcome=delivered&source=webhook&limit=2", {10, 7}},
      {"?unknown=1", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.want);
  }
}

// Values out of range are refused, not clamped: 201 is one above the largest limit and 8193 bytes
// one above the longest q. A date without a time does not count as an RFC 3339 timestamp.
TEST_F(JournalAPI, RefusesParametersOutOfRangeInGerman) {
  const struct {
    std::string query;
    std::string error;
  } cases[] = {
      {"?limit=0", "limit muss zwischen 1 und 200 liegen"},
      {"?limit=201", "limit muss zwischen 1 und 200 liegen"},
      {"?limit=ten", "limit muss zwischen 1 und 200 liegen"},
      {"?before=-1", "before muss eine positive ganze Zahl sein"},
      {"?before=1.5", "before muss eine positive ganze Zahl sein"},
      {"?outcome=bad", R"(outcome: unbekanntes Ergebnis "bad")"},
      {"?since=gestern", R"(since: keine gültige Zeit nach RFC 3339: "gestern")"},
      {"?until=2024-05-01", R"(until: keine gültige Zeit nach RFC 3339: "2024-05-01")"},
      {"?q=" + std::string(8193, 'x'), "q darf höchstens 8192 Bytes lang sein"},
  };
  for (const auto& c : cases) {
    // Shortens the trace, since one of the queries is more than 8000 characters long.
    SCOPED_TRACE(c.query.substr(0, 40));
    const json::Object reply = getJSON("/ui/api/journal" + c.query, 400);
    ASSERT_NE(reply.if_contains("error"), nullptr);
    EXPECT_EQ(reply.at("error").get_string(), c.error);
  }
}

// A value with quotes, SQL or search operators has to be compared as plain text. Each query must
// also be answered with 200, which getJSON checks, so a syntax error in the database would show
// here.
TEST_F(JournalAPI, HostileFilterValuesMatchOnlyThemselves) {
  const struct {
    std::string query;
    std::vector<int> want;
  } cases[] = {
      {"?source=%27%20OR%20%271%27%3D%271", {}},            // ' OR '1'='1
      {"?channel=odd%22%3B%20DROP%20TABLE%20entries", {}},  // odd"; DROP TABLE entries
      {"?mapping=%25", {}},                                 // %
      {"?q=%25", {5}},                                      // a literal percent sign
      {"?q=_", {5}},                                        // a literal underscore
      {"?q=100%25%20R", {5}},
      {"?q=%22%20OR%20%22", {}},   // " OR "
      {"?q=NEAR(a%20b)%20*", {}},  // the full-text query language
      {"?q=" +
           [] {
             // Each %25 decodes to one byte, giving 8192 percent signs, exactly the longest q
             // allowed. The limit therefore applies to the decoded value, not to the 24576
             // characters sent.
             std::string percents;
             for (int i = 0; i < 8192; ++i) percents += "%25";
             return percents;
           }(),
       {}},
      {"?source=" + std::string(100'000, 'a'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.substr(0, 40));
    EXPECT_EQ(ids(c.query), c.want);
  }
  EXPECT_EQ(ids("").size(), 10u) << "every entry is still there";
}

// Entry 4 is the first failed one, so it shows both statuses apart: 500 is what Divera answered,
// 502 what the sender got.
TEST_F(JournalAPI, AnEntryWithItsBodies) {
  const json::Object e = getJSON("/ui/api/journal/4");
  EXPECT_EQ(e.at("id").get_double(), 4);
  EXPECT_EQ(e.at("raw").get_string(), R"({"n":4})");
  EXPECT_EQ(e.at("reply_status").get_double(), 502);
  const json::Value& d = e.at("deliveries").at(0);
  EXPECT_EQ(d.at("request_body").get_string(), R"({"Alarm":{"title":"t"}})");
  EXPECT_EQ(d.at("response").get_string(), "boom");
  EXPECT_EQ(d.at("status").get_double(), 500);
  EXPECT_EQ(d.at("error").get_string(), "Divera247 API HTTP 500: boom");
  EXPECT_TRUE(d.at("object_id").is_null());

  // A well-formed id without an entry gets 404, while text that is no positive number gets 400.
  // The twenty nines do not fit into 64 bits and count as malformed too.
  EXPECT_EQ(getJSON("/ui/api/journal/11", 404).at("error").get_string(), "Kein Eintrag mit der Nummer 11");
  for (const char* id : {"abc", "0", "-3", "99999999999999999999"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(getJSON(std::string("/ui/api/journal/") + id, 400).at("error").get_string(),
              "id muss eine positive ganze Zahl sein");
  }
}

TEST_F(JournalAPI, Statistics) {
  // One minute before the fixed clock, so it lies inside the period the statistics look at.
  admin.journal().record(journal::Refused{
      .at = minutesAfterNoon(29), .source = "gotify", .channel = "", .senderAddress = "198.51.100.4"});
  ASSERT_TRUE(admin.journal().flush());
  const json::Object stats = getJSON("/ui/api/journal/stats");
  EXPECT_EQ(stats.at("journal").get_string(), "ok");
  // Compares the whole object: outcomes that did not occur have no key, and the refused request is
  // not counted among the ten entries.
  EXPECT_EQ(json::write(stats.at("last_24h")), R"({"delivered":8,"failed":2})");
  EXPECT_EQ(json::write(stats.at("last_7d")), R"({"delivered":8,"failed":2})");
  ASSERT_EQ(stats.at("refused").get_array().size(), 1u);
  const json::Value& refused = stats.at("refused").at(0);
  EXPECT_EQ(refused.at("source").get_string(), "gotify");
  EXPECT_EQ(refused.at("count").get_double(), 1);
  EXPECT_EQ(refused.at("last_address").get_string(), "198.51.100.4");
  EXPECT_EQ(refused.at("last_at").get_string(), "2024-05-01T12:29:00Z");
  EXPECT_EQ(stats.at("dropped").get_double(), 0);
  EXPECT_GT(stats.at("database_bytes").get_double(), 0);
}

// Uses send instead of sendAsAdmin, so the requests carry no admin login. Entry 1 exists, yet its
// path answers with the same redirect as the others.
TEST_F(JournalAPI, StaysBehindTheGate) {
  for (const char* path : {"/ui/api/journal", "/ui/api/journal/1", "/ui/api/journal/stats"}) {
    SCOPED_TRACE(path);
    const http::Response reply = admin.send(makeRequest("GET", path));
    EXPECT_EQ(reply.status, 303);
    EXPECT_EQ(reply.headers.get("Location"), "/login");
  }
}

}  // namespace
}  // namespace kestrune::httpserver
