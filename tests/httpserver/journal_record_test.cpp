// What the journal learns of each ingress request, end to end through the
// service's handler: the entry with its Divera requests, the outcome, the
// refused senders, and that the sender's token is never kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include "httpserver/ingress_fixture.h"
#include "journal/journal.h"
#include "json/parse.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using namespace ingress_testing;

// Divera's answer to a new alarm. The id 4711 in it is what the journal must store as the
// delivery's objectId.
constexpr std::string_view kCreated = R"({"success":true,"data":{"id":4711}})";

// Sends requests through the service's handler and reads the outcome back from its journal. Only
// the alarms path of the fake Divera has a reply here; a test that targets another path registers
// its own.
class JournalRecording : public ::testing::Test {
 protected:
  JournalRecording() {
    service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kCreated)});
  }

  http::Response send(std::string target, std::string body = "",
                      std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return service.handler()(testing::makeRequest("POST", target, body, headers));
  }

  // The newest entry with all it holds, once everything recorded is committed.
  journal::Entry newest() {
    // The flush comes before the read because an entry still waiting to be written would not be
    // listed, and an older one would be taken for the newest.
    journal::Journal& j = service.services().journal();
    EXPECT_TRUE(j.flush());
    // Pages run newest first, so a limit of 1 gives the newest entry. The list serves only to find
    // its id; the complete entry is read by that id.
    auto page = j.list({.limit = 1});
    if (!page || page->entries.empty()) {
      ADD_FAILURE() << "no entry";
      return {};
    }
    // The result has two layers, both checked before use: whether the read worked, and whether
    // there is an entry with this id.
    auto full = j.entry(page->entries.front().id);
    EXPECT_TRUE(full && *full);
    return full && *full ? (*full)->entry : journal::Entry{};
  }

  // Initialized before the constructor's body runs, so the fake Divera is there when the body
  // registers its reply.
  testing::TestService service{ingressSetup};
};

TEST_F(JournalRecording, KeepsTheMessageAndEachDiveraRequestWithoutTheToken) {
  // The token travels twice, in the query and in the body, and the body also has an Authorization
  // field. Redaction must therefore reach into the JSON text, not just drop the query.
  const std::string body = R"({"title":"Brand","message":"Halle 1","priority":4,"address":"Hof",)"
                           R"("token":")" +
                           std::string(kWebhookToken) + R"(","Authorization":"Basic eA=="})";
  const http::Response reply = send("/in/webhook/leitstelle?token=" + std::string(kWebhookToken), body,
                                    {{"Content-Type", "application/json"}});
  // The sender's reply is what it always was.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"ok":true,"results":[{"mapping_id":"probe","mapping_name":"Probe probe",)"
            R"("target":"Alarm","status_code":200,"response":"{\"success\":true,\"data\":{\"id\":4711}}"}]})"
            "\n");

  const journal::Entry e = newest();
  EXPECT_EQ(e.source, "webhook");
  EXPECT_EQ(e.channel, "leitstelle");
  EXPECT_EQ(e.title, "Brand");
  EXPECT_EQ(e.message, "Halle 1");
  EXPECT_EQ(e.address, "Hof");
  EXPECT_EQ(e.priority, 4);
  EXPECT_EQ(e.senderAddress, "127.0.0.1");
  // The size is that of the body as sent, although the text kept differs from it once the token is
  // replaced.
  EXPECT_EQ(e.bodySize, static_cast<int64_t>(body.size()));
  EXPECT_EQ(e.outcome, journal::Outcome::Delivered);
  EXPECT_EQ(e.replyStatus, 200);
  EXPECT_GT(e.duration.count(), 0);
  // Searches for the bare value, so a copy of the token under another field name would be found as
  // well.
  EXPECT_EQ(e.raw.text.find(kWebhookToken), std::string::npos) << e.raw.text;
  EXPECT_EQ(e.raw.text.find("Basic"), std::string::npos) << e.raw.text;
  EXPECT_NE(e.raw.text.find(R"("token":"[redacted]")"), std::string::npos) << e.raw.text;

  ASSERT_EQ(e.deliveries.size(), 1u);
  const journal::Delivery& d = e.deliveries[0];
  EXPECT_EQ(d.mappingId, "probe");
  EXPECT_EQ(d.mappingName, "Probe probe");
  EXPECT_EQ(d.kind, journal::DeliveryKind::Alarm);
  EXPECT_EQ(d.method, "POST");
  EXPECT_EQ(d.path, "/api/v2/alarms");
  ASSERT_EQ(service.divera().requests().size(), 1u);
  // Compares with what the fake Divera received, so the journal has to keep the body that really
  // went out.
  EXPECT_EQ(d.requestBody, service.divera().requests()[0].body);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.response, kCreated);
  EXPECT_EQ(d.objectId, 4711);
  EXPECT_EQ(d.error, "");
  EXPECT_FALSE(d.dryRun);
  EXPECT_GT(d.duration.count(), 0);
}

// Each row changes the configuration, sends one message and checks that the reply and the entry
// agree. Mappings run in the order of the list: with a and news the first delivery succeeds and
// the second fails, which makes the outcome Partial and the reply 502.
TEST_F(JournalRecording, NamesTheOutcomeOfEachRequest) {
  // Returns a function for service.update. It captures the ids by copy because it is stored in the
  // table and runs long after the parameter is gone.
  const auto mappings = [](std::vector<std::string> ids) {
    return [ids](config::Config& cfg) {
      std::vector<config::Mapping> list;
      for (const std::string& id : ids) {
        config::Mapping m = probeMapping(id);
        // Sends this mapping to the news path, the one where the fake Divera answers 500.
        if (id == "news") m.Target = "news";
        // The template asks for a field that does not exist, so this mapping fails before any
        // request is made. It is still recorded as a delivery, which is why that row expects two.
        if (id == "broken") m.TextTemplate = "{{.Nope.Deeper}}";
        list.push_back(m);
      }
      cfg.Mappings = list;
    };
  };
  service.divera().on("POST", "/api/v2/news", fakes::Reply{.status = 500, .body = "kaputt"});
  const struct {
    const char* name;
    std::function<void(config::Config&)> setup;
    int replyStatus;
    journal::Outcome outcome;
    size_t deliveries;
    std::string lastError;  // of the last delivery
  } cases[] = {
      {"delivered", mappings({"a", "b"}), 200, journal::Outcome::Delivered, 2, ""},
      {"dry run", [](config::Config& cfg) { cfg.Divera.DryRun = true; }, 200, journal::Outcome::DryRun, 1,
       ""},
      {"nothing matches", mappings({}), 502, journal::Outcome::NoMatch, 0, ""},
      {"Divera fails", mappings({"news"}), 502, journal::Outcome::Failed, 1,
       "Divera247 API HTTP 500: kaputt"},
      {"fails after a delivery", mappings({"a", "news"}), 502, journal::Outcome::Partial, 2,
       "Divera247 API HTTP 500: kaputt"},
      {"payload cannot be built", mappings({"a", "broken"}), 502, journal::Outcome::Partial, 2,
       "mapping broken: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row from the same configuration. Without this, the mappings or the DryRun switch
    // of one row would carry over into the next.
    service.update([](config::Config& cfg) {
      ingressSetup(cfg);
      cfg.Divera.DryRun = false;
    });
    service.update(c.setup);
    const http::Response reply = send("/in/webhook/alarm?token=" + std::string(kWebhookToken), "Halle");
    EXPECT_EQ(reply.status, c.replyStatus) << reply.body;
    const journal::Entry e = newest();
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.replyStatus, c.replyStatus);
    ASSERT_EQ(e.deliveries.size(), c.deliveries);
    // When nothing matches there are no deliveries, and back() on an empty vector is undefined.
    if (c.deliveries > 0) {
      // Compares only the beginning, so "mapping broken: " holds whatever reason follows it.
      EXPECT_TRUE(e.deliveries.back().error.starts_with(c.lastError)) << e.deliveries.back().error;
      EXPECT_EQ(e.deliveries.back().dryRun, c.outcome == journal::Outcome::DryRun);
    }
  }
}

// Refusals are counted by source and channel, whatever token was tried: three refused requests
// give two rows, webhook with leitstelle at 2 and ntfy with alarm at 1.
TEST_F(JournalRecording, CountsRefusedSendersWithoutAnEntry) {
  for (const char* token : {"wrong", "also-wrong"}) {
    EXPECT_EQ(send("/in/webhook/leitstelle?token=" + std::string(token), "x").status, 401);
  }
  // A body-named channel is refused after its body was read; it counts all the same.
  EXPECT_EQ(send("/ntfy", R"({"topic":"alarm","message":"m"})").status, 401);

  journal::Journal& j = service.services().journal();
  ASSERT_TRUE(j.flush());
  const auto stats = j.stats();
  ASSERT_TRUE(stats) << stats.error().text();
  ASSERT_EQ(stats->refused.size(), 2u);
  // Picks the rows by source, so the test does not depend on the order in which the statistics
  // list them.
  const auto& hook = stats->refused[0].source == "webhook" ? stats->refused[0] : stats->refused[1];
  const auto& ntfy = stats->refused[0].source == "ntfy" ? stats->refused[0] : stats->refused[1];
  EXPECT_EQ(hook.channel, "leitstelle");
  EXPECT_EQ(hook.count, 2);
  EXPECT_EQ(hook.lastAddress, "127.0.0.1");
  EXPECT_EQ(ntfy.channel, "alarm");
  EXPECT_EQ(ntfy.count, 1);
  EXPECT_TRUE(j.list({})->entries.empty());
}

// Whether an unreadable body leaves an entry depends on when the token can be checked. For the
// webhook the channel is in the path, so the sender is accepted before the body is parsed and the
// refusal is worth an entry.
TEST_F(JournalRecording, KeepsABodyThatCouldNotBeReadOnlyForAnAcceptedToken) {
  const std::string hook = "/in/webhook/leitstelle?token=" + std::string(kWebhookToken);
  // The JSON breaks off after the colon, so parsing fails although the token is right.
  const http::Response reply = send(hook, R"({"title": )", {{"Content-Type", "application/json"}});
  ASSERT_EQ(reply.status, 400) << reply.body;
  const journal::Entry e = newest();
  EXPECT_EQ(e.outcome, journal::Outcome::Rejected);
  EXPECT_EQ(e.replyStatus, 400);
  EXPECT_EQ(e.source, "webhook");
  EXPECT_EQ(e.channel, "leitstelle");
  EXPECT_FALSE(e.message.empty());
  EXPECT_NE(reply.body.find(e.message), std::string::npos) << "the reason the sender was given";
  EXPECT_EQ(e.senderAddress, "127.0.0.1");
  // The entry keeps the reason as its message, but not the body that could not be read.
  EXPECT_TRUE(e.raw.text.empty());
  EXPECT_TRUE(e.deliveries.empty());

  // Where the channel and so the token's check depend on the body, an unreadable body
  // comes from a sender nobody vouched for: no entry.
  service.update([](config::Config& cfg) {
    cfg.Ingress.NtfyTokens = config::TokenMap{{"alarm", std::string(kNtfyToken)}};
  });
  // The token is a valid one for the topic alarm, but the topic would have to come from the body,
  // so there is nothing to check it against.
  EXPECT_EQ(send("/ntfy?token=" + std::string(kNtfyToken), "{not json").status, 400);
  journal::Journal& j = service.services().journal();
  ASSERT_TRUE(j.flush());
  // The one entry is the webhook's from above; the ntfy request added none.
  EXPECT_EQ(j.list({})->entries.size(), 1u);
}

// The id a Gotify or ntfy client reads from the reply finds the message's entry on the page.
TEST(DeliveredReplies, CarryTheIdOfTheJournalEntry) {
  // An AdminSession is needed instead of a TestService because the test plays both sides: the
  // client that sends a message and the administrator who looks up its id.
  testing::AdminSession admin;
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) -> base::Status {
    ingressSetup(cfg);
    // A dry run answers 200 and makes an entry without a reply being set up for Divera.
    cfg.Divera.DryRun = true;
    return {};
  }));
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string contentType;
    std::string message;  // as the entry keeps it
  };
  const Case cases[] = {
      {"gotify", "/message?token=" + std::string(kGotifyToken), R"({"title":"Brand","message":"gotify"})",
       "application/json", "gotify"},
      {"ntfy", "/ntfy/alarm?token=" + std::string(kNtfyToken), "ntfy", "text/plain", "ntfy"},
      {"gotify again", "/message?token=" + std::string(kGotifyToken), R"({"message":"gotify 2"})",
       "application/json", "gotify 2"},
  };
  std::vector<int64_t> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response reply =
        admin.send(testing::makeRequest("POST", c.target, c.body, {{"Content-Type", c.contentType}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json::Value parsed = json::parse(reply.body).value();
    const json::Value& id = parsed.at("id");
    // Gotify's id is a number, ntfy's a text.
    const int64_t entryId =
        id.is_string() ? std::stoll(std::string(id.get_string())) : id.to_number<int64_t>();
    seen.push_back(entryId);

    // The reply can name the id before the entry is written, so the flush has to come before the
    // lookup.
    ASSERT_TRUE(admin.journal().flush());
    const http::Response entry =
        admin.sendAsAdmin(testing::makeRequest("GET", "/ui/api/journal/" + std::to_string(entryId)));
    ASSERT_EQ(entry.status, 200) << entry.body;
    const json::Value shown = json::parse(entry.body).value();
    EXPECT_EQ(shown.at("id").to_number<int64_t>(), entryId);
    EXPECT_EQ(shown.at("message").get_string(), c.message);
  }
  // The two checks together mean strictly rising ids: 1, 1, 2 would pass as sorted, but its set
  // has only two elements.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<int64_t>(seen.begin(), seen.end()).size(), seen.size());
}

// With the journal off there is no entry to take the id from, yet clients still need one that
// tells messages apart.
TEST(DeliveredReplies, CarryAFreshIdWithoutAJournal) {
  testing::TestService service([](config::Config& cfg) {
    ingressSetup(cfg);
    cfg.Divera.DryRun = true;
    cfg.Journal = config::JournalConfig{.Enabled = false};
  });
  std::set<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    const http::Response reply =
        service.handler()(testing::makeRequest("POST", "/message?token=" + std::string(kGotifyToken),
                                               R"({"message":"m"})", {{"Content-Type", "application/json"}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ids.insert(json::parse(reply.body).value().at("id").to_number<int64_t>());
  }
  // The set drops duplicates, so three elements after three replies prove that no id was given
  // twice. Zero is ruled out separately, as one of three distinct ids could still be 0.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(0));
}

}  // namespace
}  // namespace kestrune::httpserver
