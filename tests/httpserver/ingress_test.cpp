// The ingress adapters end to end: raw HTTP to the real server, the message as
// it reaches the fake Divera API through the probe mapping, and the replies.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;

// Sends raw HTTP requests to a running service and compares three things exactly: the reply, the
// alarm that reaches the fake Divera API, and for failures the log. The table tests for webhook,
// ntfy and Gotify give each row's request and expected alarm to check(), which wants status 200
// and one new alarm per row. The later tests cover several matching mappings, rejected input,
// failed deliveries and a sender that hangs up. Each test has its own service, but rows of one
// table share it and run in order.
TEST_F(Adapters, WebhookMapsAliasesAndKeepsTheBodyAsRaw) {
  const DeliveryCase cases[] = {
      {"json with aliases",
       "POST",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", kJSON}},
       R"({"subject":"S","text":"T","location":"L","priority":"4","unit":7})",
       {"webhook|alarm|S", "T|4|map[location:L priority:4 subject:S text:T unit:7]", "L"}},
      {"put equals post",
       "PUT",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", kJSON}},
       R"({"subject":"S","text":"T","location":"L","priority":"4","unit":7})",
       {"webhook|alarm|S", "T|4|map[location:L priority:4 subject:S text:T unit:7]", "L"}},
      {"first names win, an empty title ends the search",
       "POST",
       "/in/webhook/alarm" + kHook,
       {},
       R"({"title":"","subject":"S","message":"M","body":"B","address":"A","location":"L","priority":5.9})",
       {"webhook|alarm|", "M|5|map[address:A body:B location:L message:M priority:5.9 subject:S title:]",
        "A"}},
      {"a number is no title",
       "POST",
       "/in/webhook/alarm" + kHook,
       {},
       R"({"title":3,"subject":"S","priority":true})",
       {"webhook|alarm|S", "|0|map[priority:true subject:S title:3]", ""}},
      {"form",
       "POST",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", kForm}},
       "title=Fire+alarm&message=Hall%201&priority=3&priority=9",
       {"webhook|alarm|Fire alarm", "Hall 1|3|map[message:Hall 1 priority:3 title:Fire alarm]", ""}},
      {"plain text",
       "POST",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", "text/plain"}},
       "Hall 1 brennt",
       {"webhook|alarm|", "Hall 1 brennt|0|map[]", ""}},
      {"escaped slash in the channel",
       "POST",
       "/in/webhook/a%2Fb" + kHook,
       {},
       "x",
       {"webhook|a/b|", "x|0|map[]", ""}},
  };
  // A webhook reply holds nothing beyond the results, so the expected body is the plain
  // deliveredBody text. In the third row priority 5.9 arrives as 5 while the raw map keeps 5.9,
  // and the empty title stays empty although subject is "S"; in the fourth the title 3 is passed
  // over for the subject.
  check(cases);
}

// The topic comes from the JSON body on /ntfy and /in/ntfy, and from the path on the longer
// routes. GET on trigger, send or publish takes title, message and priority from the query, and an
// absent or empty message becomes "triggered".
TEST_F(Adapters, NtfyPublishesJSONTopicsAndTriggers) {
  // Headers never show up in the raw map, but a GET puts its whole query there, each name with the
  // list of its values. A token sent as a query parameter is therefore part of the expected text,
  // while one sent as X-Gotify-Key is not. Priority "high" counts as 4 and the unreadable "x" as
  // 0; an empty Priority header gives way to X-Priority.
  const DeliveryCase cases[] = {
      {"json publishing, trailing text ignored",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm","title":"T","message":"M","priority":5,"tags":["a","b"]} and more)",
       {"ntfy|alarm|T", "M|5|map[message:M priority:5 tags:[a b] title:T topic:alarm]", ""},
       {"a", "b"}},
      {"json publishing by put on the long prefix",
       "PUT",
       "/in/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm"})",
       {"ntfy|alarm|", "|0|map[topic:alarm]", ""}},
      {"topic with title and priority headers",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "T"}, {"Priority", "4"}},
       "Fire",
       {"ntfy|alarm|T", "Fire|4|map[]", ""}},
      {"header title beats the body, body priority beats the header",
       "PUT",
       "/in/ntfy/alarm" + kNtfy,
       {{"title", "H"}, {"Priority", "5"}},
       R"({"title":"B","priority":2})",
       {"ntfy|alarm|H", "|2|map[priority:2 title:B]", ""}},
      {"body title when no header",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Content-Type", kJSON}},
       R"({"title":"B","message":"M"})",
       {"ntfy|alarm|B", "M|0|map[message:M title:B]", ""}},
      {"x- headers",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"X-Title", "XT"}, {"Priority", ""}, {"X-Priority", "3"}},
       "Fire",
       {"ntfy|alarm|XT", "Fire|3|map[]", ""}},
      {"a word as priority",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Priority", "high"}},
       "Fire",
       {"ntfy|alarm|", "Fire|4|map[]", ""}},
      {"form body is text",
       "POST",
       "/in/ntfy/alarm" + kNtfy,
       {{"Content-Type", kForm}},
       "title=a&b=%zz",
       {"ntfy|alarm|", "title=a&b=%zz|0|map[]", ""}},
      {"trigger with a token only",
       "GET",
       "/ntfy/alarm/trigger" + kNtfy,
       {},
       "",
       {"ntfy|alarm|", "triggered|0|map[query:map[token:[" + std::string(kNtfyToken) + "]]]", ""}},
      {"send with every parameter, broken pairs dropped",
       "GET",
       "/in/ntfy/alarm/send?title=T+1&message=M%21&priority=3&x=1&x=2&bad=%zz&semi=a;b",
       {{"X-Gotify-Key", std::string(kNtfyToken)}},
       "",
       {"ntfy|alarm|T 1", "M!|3|map[query:map[message:[M!] priority:[3] title:[T 1] x:[1 2]]]", ""}},
      {"publish with an empty message",
       "GET",
       "/ntfy/alarm/publish?message=&priority=x" + std::string("&token=") + std::string(kNtfyToken),
       {},
       "",
       {"ntfy|alarm|",
        "triggered|0|map[query:map[message:[] priority:[x] token:[" + std::string(kNtfyToken) + "]]]", ""}},
      {"escaped topic",
       "GET",
       "/in/ntfy/al%20arm/publish" + kNtfy,
       {},
       "",
       {"ntfy|al arm|", "triggered|0|map[query:map[token:[" + std::string(kNtfyToken) + "]]]", ""}},
  };
  // Besides the results, these replies carry the published message. An empty title, priority 0 and
  // an empty tag list are left out of it, and expires must lie 43200 seconds after time. Only the
  // first row sends tags, so only there are they expected.
  check(cases);
}

TEST_F(Adapters, GotifyReadsBodiesAndFallsBackToTheQuery) {
  // Some rows give the token in this header, the others as a query parameter; both ways must be
  // accepted.
  const Headers key = {{"X-Gotify-Key", std::string(kGotifyToken)}};
  // The query is read only when the body yields no members: plain text, an empty object or null.
  // The raw map then has message, priority and title even where they are empty. With the text body
  // "Hello" and priority=5 in the query, the message is "Hello" but the raw message stays empty. A
  // body with any member shuts the query out, so title=Q is ignored beside {"message":"M"}. A
  // missing or empty channel becomes "default".
  const DeliveryCase cases[] = {
      {"json",
       "POST",
       "/message",
       key,
       R"({"title":"T","message":"M","priority":8})",
       {"gotify|default|T", "M|8|map[message:M priority:8 title:T]", ""}},
      {"json with a channel",
       "POST",
       "/in/gotify/message",
       key,
       R"({"channel":"alarm","message":"M"})",
       {"gotify|alarm|", "M|0|map[channel:alarm message:M]", ""}},
      {"empty channel",
       "POST",
       "/message" + kGotify,
       {},
       R"({"channel":"","title":"T"})",
       {"gotify|default|T", "|0|map[channel: title:T]", ""}},
      {"form",
       "POST",
       "/message" + kGotify,
       {{"Content-Type", kForm}},
       "title=T&message=M+1&priority=07",
       {"gotify|default|T", "M 1|7|map[message:M 1 priority:07 title:T]", ""}},
      {"text body with the query",
       "POST",
       "/message" + kGotify + "&title=T&priority=5",
       {},
       "Hello",
       {"gotify|default|T", "Hello|5|map[message: priority:5 title:T]", ""}},
      {"empty object with the query",
       "POST",
       "/message?title=T&message=M&priority=2",
       key,
       "{}",
       {"gotify|default|T", "M|2|map[message:M priority:2 title:T]", ""}},
      {"json null with an empty query",
       "POST",
       "/message",
       {{"X-Gotify-Key", std::string(kGotifyToken)}, {"Content-Type", kJSON}},
       "null",
       {"gotify|default|", "|0|map[message: priority: title:]", ""}},
      {"members but no title keep the query out",
       "POST",
       "/message?title=Q",
       key,
       R"({"message":"M"})",
       {"gotify|default|", "M|0|map[message:M]", ""}},
  };
  // Unlike the ntfy reply, the expected Gotify one always has title and priority, even when they
  // are "" and 0.
  check(cases);
}

TEST_F(IngressTest, TwoMatchingMappingsDeliverInOrder) {
  // The second mapping also matches everything and is appended, so its result must come after that
  // of "probe".
  service.update([](config::Config& cfg) { cfg.Mappings->push_back(probeMapping("second")); });
  const testing::Reply reply = send("POST", "/ntfy/alarm" + kNtfy, "x");
  EXPECT_EQ(reply.status, 200);
  // Each % stands for the mapping's id, which occurs twice in a result.
  const std::string result =
      R"({"mapping_id":"%","mapping_name":"Probe %","target":"Alarm","status_code":200,"response":"{\"success\":true}"})";
  auto resultFor = [&](std::string id) {
    std::string r = result;
    // Replaces one % per pass until none is left; an id that itself contained % would keep the
    // loop going forever.
    for (size_t at; (at = r.find('%')) != std::string::npos;) r.replace(at, 1, id);
    return r;
  };
  // The list ends at "]" without the closing brace, because clientMembers supplies the message
  // members, the brace and the line feed.
  EXPECT_EQ(reply.body, R"({"ok":true,"results":[)" + resultFor("probe") + "," + resultFor("second") + "]" +
                            clientMembers({"ntfy|alarm|", "x|0|map[]", ""}, reply.body));
  // Counts with seen(), since lastSeen() would fail the test on two new alarms.
  EXPECT_EQ(seen().size(), 2u);
}

// The rows also fix the order of the checks. A malformed body without a valid token gets 401, so
// the token is checked before the body is parsed. JSON publishing on /ntfy is the exception: its
// topic is in the body, so a missing topic is answered 400 even without a token.
TEST_F(IngressTest, RejectsBadInputWithExactReplies) {
  const std::string unauthorized = "{\"error\":\"unauthorized\"}\n";
  // Ends in the complete valid token, so a comparison that looked only for the token somewhere in
  // the value would let it through.
  const std::string wrong = "?token=wrong-" + std::string(kNtfyToken);
  // The two rows cut at the limit carry a message of 1048576 characters, which the JSON around it
  // pushes past 1 MiB. The text then breaks off inside the string and is refused as malformed
  // JSON. Trailing text is judged differently by route: Gotify refuses {"a":1}x, while ntfy's JSON
  // publishing accepts text after the object. The Gotify row with a webhook token shows that a
  // token counts only for its own kind of sender.
  const struct {
    const char* name;
    std::string_view method;
    std::string target;
    Headers headers;
    std::string body;
    int status;
    std::string reply;  // exact, or a prefix when it ends in "*"
  } cases[] = {
      {"webhook without token, malformed body", "POST", "/in/webhook/alarm", {}, "{oops", 401, unauthorized},
      {"webhook with a wrong token", "PUT", "/in/webhook/alarm" + wrong, {}, "x", 401, unauthorized},
      {"webhook malformed json",
       "POST",
       "/in/webhook/alarm" + kHook,
       {},
       "{oops",
       400,
       "{\"error\":\"json: *"},
      {"webhook json array",
       "POST",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", kJSON}},
       "[1]",
       400,
       "{\"error\":\"json: cannot unmarshal array into value of type object\"}\n"},
      {"webhook bad form escape",
       "POST",
       "/in/webhook/alarm" + kHook,
       {{"Content-Type", kForm}},
       "a=%zz",
       400,
       "{\"error\":\"invalid URL escape \\\"%zz\\\": invalid syntax\"}\n"},
      {"webhook json cut at the limit",
       "POST",
       "/in/webhook/alarm" + kHook,
       {},
       R"({"message":")" + std::string(1 << 20, 'x') + R"("})",
       400,
       "{\"error\":\"json: *"},
      {"ntfy json without topic, without token",
       "POST",
       "/ntfy",
       {},
       R"({"title":"T"})",
       400,
       "{\"error\":\"topic required\"}\n"},
      {"ntfy json numeric topic",
       "PUT",
       "/in/ntfy" + kNtfy,
       {},
       R"({"topic":5})",
       400,
       "{\"error\":\"topic required\"}\n"},
      {"ntfy json null", "POST", "/ntfy" + kNtfy, {}, "null", 400, "{\"error\":\"topic required\"}\n"},
      {"ntfy json not json",
       "POST",
       "/ntfy" + kNtfy,
       {},
       "topic=alarm",
       400,
       "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json empty", "POST", "/ntfy" + kNtfy, {}, "", 400, "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json array",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"([{"topic":"alarm"}])",
       400,
       "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json cut at the limit",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm","message":")" + std::string(1 << 20, 'x') + R"("})",
       400,
       "{\"error\":\"invalid ntfy json\"}\n"},
      {"ntfy json wrong token", "POST", "/ntfy" + wrong, {}, R"({"topic":"alarm"})", 401, unauthorized},
      {"ntfy topic wrong token, malformed body", "POST", "/ntfy/alarm" + wrong, {}, "{", 401, unauthorized},
      {"ntfy topic malformed json",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Content-Type", kJSON}},
       "Fire",
       400,
       "{\"error\":\"json: *"},
      {"ntfy trigger without token", "GET", "/ntfy/alarm/trigger", {}, "", 401, unauthorized},
      {"gotify without token, malformed body", "POST", "/message", {}, "{", 401, unauthorized},
      {"gotify with a webhook token",
       "POST",
       "/message?token=" + std::string(kWebhookToken),
       {},
       "x",
       401,
       unauthorized},
      {"gotify malformed json", "POST", "/message" + kGotify, {}, R"({"a":1}x)", 400, "{\"error\":\"json: *"},
      {"gotify bad form escape",
       "POST",
       "/in/gotify/message" + kGotify,
       {{"Content-Type", kForm}},
       "%4x=1",
       400,
       "{\"error\":\"invalid URL escape \\\"%4x\\\": invalid syntax\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::Reply reply = send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
    if (c.reply.ends_with('*')) {
      // Drops the star before comparing. The parser's own wording is left open, but the next check
      // still wants the error string and its object closed and followed by a line feed.
      EXPECT_TRUE(reply.body.starts_with(c.reply.substr(0, c.reply.size() - 1))) << reply.body;
      EXPECT_TRUE(reply.body.ends_with("\"}\n")) << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
    // No error reply repeats a token, wrong or right.
    for (std::string_view token : {kNtfyToken, kWebhookToken, kGotifyToken}) {
      EXPECT_EQ(reply.body.find(token), std::string::npos);
    }
  }
  // This test never calls lastSeen(), so the consumed count is still 0 and this one check covers
  // every row above.
  EXPECT_TRUE(nothingSent());
}

TEST_F(IngressTest, FailedDeliveriesAreLoggedAndAnswered502) {
  // No mapping matches: no results at all.
  service.update([](config::Config& cfg) { cfg.Mappings->front().ChannelRegex = "^alarm$"; });
  // Channel "info" does not fit the pattern just set, so no alarm is attempted; results is then
  // null, not an empty list.
  testing::Reply reply = send("POST", "/in/webhook/info" + kHook, "x");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, "{\"error\":\"no mapping matched source=webhook channel=info\",\"results\":null}\n");
  // The line feed at the end of the searched text makes sure that nothing follows the reason on
  // its log line.
  EXPECT_NE(service.log().text().find(" delivery failed: no mapping matched source=webhook channel=info\n"),
            std::string::npos)
      << service.log().text();

  // Divera refuses: the failed delivery's result comes with the client's error.
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.status = 500, .body = "<boom>"});
  // Back to channel "alarm", which the pattern still lets through, so this request gets as far as
  // Divera.
  reply = send("POST", "/in/webhook/alarm" + kHook, "x");
  EXPECT_EQ(reply.status, 502);
  const std::string error = "Divera247 API HTTP 500: <boom>";
  EXPECT_EQ(
      reply.body,
      R"({"error":"Divera247 API HTTP 500: \u003cboom\u003e","results":[{"mapping_id":"probe",)"
      R"("mapping_name":"Probe probe","target":"Alarm","status_code":500,"response":"\u003cboom\u003e"}]})"
      "\n");
  EXPECT_NE(service.log().text().find(" delivery failed: " + error + "\n"), std::string::npos);
}

TEST_F(IngressTest, AbandonsDiveraWhenTheSenderGoesAway) {
  // The delay has to be in place before the request goes out, so that the delivery is still
  // waiting when the sender leaves.
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .delay = 60s});
  // The send() helper waits for a reply, so this test holds the connection itself in order to
  // close it early.
  testing::LoopbackClient sender(service.port());
  ASSERT_TRUE(sender.connected());
  const std::string target = "/ntfy/alarm" + kNtfy;
  ASSERT_TRUE(sender.send("POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nFire"));
  // Closing before Divera has the request could end it before the delivery began, and the test
  // would miss the case it is for.
  ASSERT_TRUE(service.divera().waitForRequests(1, 10s));
  sender.close();
  // The Divera reply would take a minute; the cancelled request ends long before.
  EXPECT_TRUE(service.log().waitFor("delivery failed: ", 20s));
  const std::string log = service.log().text();
  // A failed delivery alone is not enough: the logged reason must be the cancellation, not some
  // other error from Divera.
  EXPECT_NE(log.find(": request canceled\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace kestrune::httpserver
