// Real senders against the service and the fake Divera API: requests captured once from
// apprise and the npm ntfy and Gotify clients, and written from the documentation of Home
// Assistant, Uptime Kuma and Grafana, replayed byte for byte; then apprise and the npm
// clients themselves, driven as their users run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "httpserver/ingress_fixture.h"
#include "support/process.h"
#include "support/scratch.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using namespace ingress_testing;

const std::filesystem::path kSource = KESTRUNE_SOURCE_DIR;

// The probe mapping printing what the recipes rely on: the tags, and "msg" for Uptime Kuma.
config::Mapping recipeMapping() {
  config::Mapping m = probeMapping();
  m.TextTemplate = R"({{.Message}}|{{.Priority}}|{{join "," .Tags}}|{{.Raw.msg}})";
  return m;
}

class Senders : public IngressTest {
 protected:
  Senders() {
    service.update([](config::Config& cfg) { cfg.Mappings = std::vector<config::Mapping>{recipeMapping()}; });
  }

  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(service.port()) + std::string(path);
  }
};

std::string readFixture(const std::string& name) {
  std::ifstream in(kSource / "tests/httpserver/senders" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(Senders, ReplaysTheirRequests) {
  const struct {
    const char* fixture;
    Seen want;
    std::vector<std::string> tags{};
    std::string_view extras = "{}";
  } cases[] = {
      // Captured from Debian's apprise 1.2.0.
      {"apprise-ntfy.http",
       {"ntfy|alarm|Dachstuhlbrand", "Brand in Halle 1|4|B3,fire|<no value>", ""},
       {"B3", "fire"}},
      {"apprise-gotify.http", {"gotify|default|Einsatz", "B3 Halle|8||<no value>", ""}},
      {"apprise-json.http", {"webhook|leitstelle|Brand", "Rauch im Keller|0||<no value>", ""}},
      {"apprise-form.http", {"webhook|leitstelle|Brand", "Rauch im Keller|0||<no value>", ""}},
      // Captured from the npm packages ntfy 1.13.3 and gotify 1.1.0; the ntfy client sends
      // the title's "Ü" as one ISO-8859-1 byte.
      {"npm-ntfy.http", {"ntfy|alarm|Übung", "Brand in Halle 1|5|fire,B3|<no value>", ""}, {"fire", "B3"}},
      {"npm-gotify.http",
       {"gotify|default|Einsatz", "B3 Halle|8||<no value>", ""},
       {},
       R"({"client::display":{"contentType":"text/plain"}})"},
      // Written from the documentation and the notification code of Uptime Kuma, Grafana's
      // webhook contact point and Home Assistant's rest_command, none of which Debian or
      // npm has.
      {"uptime-kuma-ntfy.http",
       {"ntfy|alarm|Leitstelle Down [Uptime-Kuma]", "timeout of 48000ms exceeded|5|red_circle|<no value>",
        ""},
       {"red_circle"}},
      {"uptime-kuma-gotify.http",
       {"gotify|default|Uptime-Kuma", "[Leitstelle] [🔴 Down] timeout of 48000ms exceeded|8||<no value>", ""}},
      {"uptime-kuma-webhook.http",
       {"webhook|leitstelle|", "|0||[Leitstelle] [🔴 Down] timeout of 48000ms exceeded", ""}},
      {"grafana-webhook.http",
       {"webhook|grafana|[FIRING:1] Pegel hoch (nord)",
        "**Firing**\n\nValue: B=3.2\nLabels:\n - alertname = Pegel hoch\n - zone = nord\n|0||<no value>",
        ""}},
      {"home-assistant-rest-command.http",
       {"webhook|haus|Rauchmelder Keller", "Rauch erkannt|5||<no value>", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto reply = testing::fetch(service.port(), readFixture(c.fixture));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, deliveredBody(c.want, reply->body, c.tags, c.extras));
    EXPECT_EQ(lastSeen(), c.want);
  }
}

TEST_F(Senders, AppriseDeliversThroughEveryURLKind) {
  const testing::TempDir home("kestrune-apprise");
  const std::string port = std::to_string(service.port());
  const struct {
    std::string url;
    Seen want;
  } cases[] = {
      {"ntfy://kestrune:" + std::string(kNtfyToken) + "@127.0.0.1:" + port + "/alarm?priority=max&tags=fire",
       {"ntfy|alarm|Dachstuhlbrand", "Brand in Halle 1|5|fire|<no value>", ""}},
      {"gotify://127.0.0.1:" + port + "/" + std::string(kGotifyToken) + "?priority=high",
       {"gotify|default|Dachstuhlbrand", "Brand in Halle 1|8||<no value>", ""}},
      {"json://127.0.0.1:" + port + "/in/webhook/leitstelle?+Authorization=Bearer%20" +
           std::string(kWebhookToken),
       {"webhook|leitstelle|Dachstuhlbrand", "Brand in Halle 1|0||<no value>", ""}},
      {"form://127.0.0.1:" + port + "/in/webhook/leitstelle?-token=" + std::string(kWebhookToken),
       {"webhook|leitstelle|Dachstuhlbrand", "Brand in Halle 1|0||<no value>", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A home of its own keeps apprise away from any configuration of the machine's user.
    testing::Process apprise(
        {"apprise", "-t", "Dachstuhlbrand", "-b", "Brand in Halle 1", c.url},
        {.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "LANG=C.UTF-8",
                                         "NO_PROXY=*"}});
    ASSERT_TRUE(apprise.started());
    EXPECT_EQ(apprise.wait(60s), 0) << apprise.err();
    EXPECT_EQ(lastSeen(), c.want);
  }
}

// Runs tests/senders/send.mjs with `client` and its options; the reply its caller gets.
json::Object sendWithNpmClient(std::string_view client, std::string_view options) {
  const std::filesystem::path dir = kSource / "tests/senders";
  if (!std::filesystem::exists(dir / "node_modules")) {
    ADD_FAILURE() << "the npm clients are not installed: run scripts/npm-install tests/senders";
    return {};
  }
  testing::Process node({"node", (dir / "send.mjs").string(), std::string(client), std::string(options)},
                        {.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "NO_PROXY=*"}});
  EXPECT_TRUE(node.started());
  EXPECT_EQ(node.wait(60s), 0) << node.err();
  auto reply = json::parse(node.out());
  if (!reply || !reply->is_object()) {
    ADD_FAILURE() << "no reply object: " << node.out() << node.err();
    return {};
  }
  return reply->get_object();
}

TEST_F(Senders, NpmNtfyClientPublishesAndReadsTheReply) {
  const json::Object reply = sendWithNpmClient(
      "ntfy", R"({"server":")" + url("/ntfy/") +
                  R"(","topic":"alarm","title":"Übung","message":"Brand in Halle 1",)" +
                  R"("priority":5,"tags":["fire"],"authorization":{"username":"","password":")" +
                  std::string(kNtfyToken) + R"("}})");
  const Seen want{"ntfy|alarm|Übung", "Brand in Halle 1|5|fire|<no value>", ""};
  EXPECT_EQ(lastSeen(), want);
  EXPECT_EQ(json::write(json::Value(reply)),
            json::write(json::parse(deliveredBody(want, json::write(json::Value(reply)), {"fire"})).value()));
}

TEST_F(Senders, NpmGotifyClientPushesAndGetsTheMessageID) {
  const json::Object reply = sendWithNpmClient(
      "gotify", R"({"server":")" + url("") + R"(","app":")" + std::string(kGotifyToken) +
                    R"(","title":"Einsatz","message":"B3 Halle","priority":8,"extras":{"a":1}})");
  const Seen want{"gotify|default|Einsatz", "B3 Halle|8||<no value>", ""};
  EXPECT_EQ(lastSeen(), want);
  // What the client's callers read: the message object Gotify itself would answer with.
  const json::Value* id = reply.if_contains("id");
  EXPECT_TRUE(id && id->is_double() && id->get_double() >= 1) << json::write(json::Value(reply));
  EXPECT_EQ(json::write(json::Value(reply)),
            json::write(
                json::parse(deliveredBody(want, json::write(json::Value(reply)), {}, R"({"a":1})")).value()));
}

}  // namespace
}  // namespace kestrune::httpserver
