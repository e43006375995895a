/*
 * Posts JSON documents to the admin page's preview and Divera test endpoints and checks status,
 * headers and body of the replies. A preview request carries a mapping and a message; the reply
 * says whether they match, what would be sent and, in the last test, which way the rule would go.
 * The Divera tests first point the store at a fake API with useFakeDivera, then press the test
 * button by POST. An AdminSession holds the configuration store behind these requests, so settings
 * changed through Update apply to the requests that follow in the same test.
 */
#include <gtest/gtest.h>

#include <utility>

#include "base/time.h"
#include "config/config_json.h"
#include "json/parse.h"
#include "support/admin_session.h"
#include "support/fake_divera.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

http::Response preview(const AdminSession& admin, std::string body) {
  return admin.sendAsAdmin(makeRequest("POST", "/ui/api/preview", std::move(body), "application/json"));
}

// Compared with the whole reply body as text, so the order of the members, the missing blanks and
// the closing newline all count.
constexpr std::string_view kNotMatched = R"({"matched":false,"kind":"","payload":null})"
                                         "\n";

// The instant is fixed at 10:00 UTC on 1 July. Berlin keeps summer time then, two hours ahead, so
// the same message must show 12:00 CEST there and 10:00 UTC in the second pass. Both passes share
// one session, which shows that a changed zone reaches the next preview.
TEST(APIPreview, ShowsTimesInTheConfiguredZone) {
  AdminSession admin;
  const std::string body =
      R"({"mapping":{"id":"m","target":"alarm","title_template":"{{.ReceivedAt.Local.Format \"15:04 MST\"}}"},)"
      R"("message":{"received_at":"2026-07-01T10:00:00Z"}})";
  for (const auto& [zone, title] :
       {std::pair{"Europe/Berlin", "12:00 CEST"}, std::pair{"UTC", "10:00 UTC"}}) {
    SCOPED_TRACE(zone);
    // ASSERT rather than EXPECT: if the update failed, the preview would still run in the zone set
    // before and the title check would mislead.
    ASSERT_TRUE(admin.store().Update([zone](config::Config& cfg) {
      cfg.Server.TimeZone = zone;
      return base::Status();
    }));
    const http::Response response = preview(admin, body);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(json::parse(response.body)->at("payload").at("Alarm").at("title").as_string(), title);
  }
}

TEST(APIPreview, RepliesWhetherAndWhatTheMappingWouldSend) {
  struct Case {
    const char* name;
    std::string body;
    std::string_view reply;  // the whole reply, or empty to check `kind` and the payload's member
    std::string_view kind;
    std::string_view member;
  };
  // A fragment without outer braces. The cases put it behind a mapping that ends in a comma and
  // add the closing brace themselves.
  const std::string ntfyAlarm =
      R"("message":{"source":"ntfy","channel":"alarm","title":"Brand","message":"B3"})";
  // The first three cases expect the fixed reply: a gotify rule against an ntfy message, a pattern
  // with an unclosed bracket, and a missing message, whose empty source is not ntfy. The last two
  // expect a payload, one for a disabled mapping with its target written as Alarm, one with member
  // names the request does not know.
  const Case cases[] = {
      {"source differs", R"({"mapping":{"id":"m","source":"gotify","target":"alarm"},)" + ntfyAlarm + "}",
       kNotMatched, "", ""},
      {"pattern that does not compile matches nothing",
       R"({"mapping":{"id":"m","source":"ntfy","channel_regex":"(","target":"alarm"},)" + ntfyAlarm + "}",
       kNotMatched, "", ""},
      {"no message: an empty message", R"({"mapping":{"id":"m","source":"ntfy","target":"alarm"}})",
       kNotMatched, "", ""},
      {"disabled mapping still previews",
       R"({"mapping":{"id":"m","enabled":false,"source":"ntfy","target":"Alarm","title_template":"{{.Title}}"},)" +
           ntfyAlarm + "}",
       "", "alarms", "Alarm"},
      {"news target, members the request does not name ignored",
       R"({"comment":"x","mapping":{"id":"m","source":"any","target":"news","unknown":1},)" + ntfyAlarm + "}",
       "", "news", "News"},
  };
  AdminSession admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = preview(admin, c.body);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    // The fixed reply has a null payload, so the object checks below must be skipped for these
    // cases.
    if (!c.reply.empty()) {
      EXPECT_EQ(response.body, c.reply);
      continue;
    }
    const json::Value reply = json::parse(response.body).value();
    EXPECT_EQ(reply.at("matched"), true);
    EXPECT_EQ(reply.at("kind").as_string(), c.kind);
    const json::Object& payload = reply.at("payload").as_object();
    // Together with the next check this pins the payload to exactly one member. It stops here on a
    // mismatch, as a payload with both Alarm and News would not say which target was taken.
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_TRUE(payload.contains(c.member));
  }
}

TEST(APIPreview, AlarmPayloadCarriesTheRenderedTitle) {
  AdminSession admin;
  const http::Response response = preview(
      admin, R"({"mapping":{"id":"m","source":"ntfy","target":"alarm","title_template":"<{{.Title}}>"},)"
             R"("message":{"source":"ntfy","title":"Brand"}})");
  ASSERT_EQ(response.status, 200) << response.body;
  const json::Value reply = json::parse(response.body).value();
  EXPECT_EQ(reply.at("payload").at("Alarm").at("title").as_string(), "<Brand>");
  EXPECT_NE(response.body.find(R"(\u003cBrand\u003e)"), std::string::npos);
}

// The editor's test message carries tags as ntfy senders send them, for templates to list.
TEST(APIPreview, TemplatesSeeTheTestMessagesTags) {
  AdminSession admin;
  const http::Response response = preview(
      admin,
      R"({"mapping":{"id":"m","source":"ntfy","target":"alarm","text_template":"{{join \", \" .Tags}}"},)"
      R"("message":{"source":"ntfy","tags":["fire","B3"]}})");
  ASSERT_EQ(response.status, 200) << response.body;
  // The two tags arrive in the order they were sent, joined by the separator that the template
  // itself gives.
  EXPECT_EQ(json::parse(response.body)->at("payload").at("Alarm").at("text").as_string(), "fire, B3");
}

// The title template lacks its closing braces. The mapping still matches by its source, so the
// reply reports matched as true next to the error, and leaves the payload out instead of sending
// it as null.
TEST(APIPreview, BuildErrorsAre400WithMatched) {
  AdminSession admin;
  const http::Response response =
      preview(admin, R"({"mapping":{"id":"m","source":"ntfy","target":"alarm","title_template":"{{.Title"},)"
                     R"("message":{"source":"ntfy"}})");
  EXPECT_EQ(response.status, 400);
  const json::Value reply = json::parse(response.body).value();
  EXPECT_EQ(reply.at("matched"), true);
  EXPECT_TRUE(reply.at("error").as_string().starts_with("template: m:1:")) << response.body;
  EXPECT_FALSE(reply.as_object().contains("payload"));
}

TEST(APIPreview, UnreadableBodiesAre400WithTheReaderText) {
  constexpr size_t kLimit = 1'048'576;
  // 55 bytes long. For the long document 54 of them are kept, 1,048,522 blanks follow and the
  // brace closes it, which makes 1,048,577 bytes, one more than the limit.
  const std::string valid = R"({"mapping":{"id":"m","source":"ntfy","target":"alarm"}})";
  // Blanks inside the document make it end one byte beyond the limit.
  const std::string tooLong =
      valid.substr(0, valid.size() - 1) + std::string(kLimit - valid.size() + 1, ' ') + "}";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // The third text shows how the limit works: reading stops after 1,048,576 bytes, just before the
  // closing brace, so the document counts as incomplete at that offset.
  const Case cases[] = {
      {"not JSON", "kein json", "json: syntax error at offset 0"},
      {"wrong type", R"({"mapping":{"min_priority":"hoch"}})",
       "json: cannot unmarshal string into field mapping.min_priority of type int64"},
      {"ends beyond the limit", tooLong, "json: incomplete JSON at offset 1048576"},
  };
  AdminSession admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = preview(admin, c.body);
    EXPECT_EQ(response.status, 400);
    // The error text is pasted in without escaping, so a new case whose text holds a quote or a
    // backslash must write it here as JSON would.
    EXPECT_EQ(response.body, R"({"error":")" + c.error + "\"}\n");
  }
  // The same document ending exactly at the limit is read.
  const std::string atLimit =
      valid.substr(0, valid.size() - 1) + std::string(kLimit - valid.size(), ' ') + "}";
  // One blank fewer puts the brace on the last byte that is read. The empty message does not match
  // the ntfy rule, but that too is answered with 200.
  EXPECT_EQ(preview(admin, atLimit).status, 200);
}

// Points the store's Divera settings at the fake API.
void useFakeDivera(AdminSession& admin, const fakes::FakeDivera& fake, std::string key, bool dryRun) {
  // ASSERT needs a function that returns void, and on failure it leaves this helper but not the
  // test that called it.
  ASSERT_TRUE(admin.store().Update([&](config::Config& cfg) {
    cfg.Divera.BaseURL = fake.baseURL();
    cfg.Divera.AccessKey = key;
    cfg.Divera.DryRun = dryRun;
    return base::Status();
  }));
}

TEST(TestDivera, PassesTheAPIReplyThroughByteForByte) {
  // The angle bracket, the ampersand and the two blanks at the end would probably not survive
  // parsing and writing the JSON again, so they show that the bytes are passed on as they came.
  const std::string body = R"({"success":true,"data":{"cluster":{"name":"<FF & Co>"}}}  )";
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "dry run" : "live");
    // A new fake for each pass, so that the count of one request below belongs to this pass alone.
    fakes::FakeDivera fake;
    fake.on("GET", "/api/v2/pull/all",
            fakes::Reply{.status = 202, .contentType = "text/plain", .body = body});
    AdminSession admin;
    useFakeDivera(admin, fake, "test-key", dryRun);
    const http::Response response = admin.sendAsAdmin(makeRequest("POST", "/ui/test-divera"));
    // The unusual status 202 is handed on, while the content type is not: the API's text/plain
    // becomes application/json.
    EXPECT_EQ(response.status, 202);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, body);
    const std::vector<fakes::RecordedRequest> requests = fake.requests();
    // Holds in the dry run as well: this check asks the API in both modes.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].query.at("accesskey"), std::vector<std::string>{"test-key"});
  }
}

TEST(TestDivera, ClientErrorsAre502PlainText) {
  fakes::FakeDivera fake;
  fake.on("GET", "/api/v2/pull/all", fakes::Reply{.status = 403, .body = R"({"success":false})"});
  struct Case {
    const char* name;
    std::string key;
    std::string body;
  };
  // The refusal quotes the API's status and body; the empty key gets a message of its own that
  // names the setting. Both end in a newline because the body is compared whole.
  const Case cases[] = {
      {"API refuses", "falscher-key", "Divera247 API HTTP 403: {\"success\":false}\n"},
      {"no access key", "", "Divera247 access_key is empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminSession admin;
    useFakeDivera(admin, fake, c.key, false);
    const http::Response response = admin.sendAsAdmin(makeRequest("POST", "/ui/test-divera"));
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace
}  // namespace kestrune::httpserver

namespace kestrune::httpserver {
namespace {

TEST(APIPreview, SaysWhichWayTheRuleWouldGoWithWhatTheServiceRemembers) {
  AdminSession admin;
  // One text serves as the stored rule and as the rule in the preview requests, so both have the
  // ID am and build the same key. The condition holds when the template writes something: firing
  // gives ja, resolved gives nothing.
  const std::string mapping =
      R"({"id":"am","source":"webhook","target":"alarm","title_template":"{{.Raw.status}}",)"
      R"("condition_template":"{{if eq .Raw.status \"firing\"}}ja{{end}}","key_template":"{{.Raw.groupKey}}",)"
      R"("repeat_seconds":600})";
  ASSERT_TRUE(admin.store().Update([&](config::Config& cfg) {
    cfg.Ingress.AllowUnauthenticated = true;
    cfg.Mappings = std::vector<config::Mapping>{json::readRecord<config::Mapping>(mapping).value()};
    // The text has no enabled member, and the delivery below needs a rule that is switched on.
    cfg.Mappings->front().Enabled = true;
    return base::Status();
  }));
  // The group key stays g for both states, so a later firing preview meets the mark that the
  // delivery left.
  const auto previewOf = [&](std::string_view status) {
    const http::Response r =
        preview(admin, R"({"mapping":)" + mapping + R"(,"message":{"source":"webhook","raw":{"status":")" +
                           std::string(status) + R"(","groupKey":"g"}}})");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value();
  };
  EXPECT_EQ(previewOf("firing").at("way").as_string(), "send");
  const json::Value off = previewOf("resolved");
  EXPECT_EQ(off.at("way").as_string(), "condition_false");
  EXPECT_FALSE(off.at("matched").as_bool());

  // A dry-run delivery marks the key as a real one would.
  const http::Response sent = admin.send(
      makeRequest("POST", "/in/webhook/am", R"({"status":"firing","groupKey":"g"})", "application/json"));
  ASSERT_EQ(sent.status, 200) << sent.body;
  const json::Value held = previewOf("firing");
  // Suppressed is not unmatched: the reply still says matched, adds the time from which the rule
  // would send again, and shows the payload. A condition that fails, as above, turns matched to
  // false.
  EXPECT_EQ(held.at("way").as_string(), "suppressed");
  EXPECT_TRUE(held.at("matched").as_bool());
  EXPECT_TRUE(base::parseRFC3339(held.at("until").as_string()));
  EXPECT_EQ(held.at("payload").at("Alarm").at("title").as_string(), "firing");
}

}  // namespace
}  // namespace kestrune::httpserver
