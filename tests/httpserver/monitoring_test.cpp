// The README's recipes for monitoring senders ("Alarme aus Monitoring"), read from the
// README itself: a real Prometheus Alertmanager from Debian fires and then resolves one
// alert through the service, and Grafana's and Uptime Kuma's documents are replayed. Each
// pair must create one alarm and close that same alarm, and send nothing else.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.h"
#include "config/config_json.h"
#include "json/parse.h"
#include "json/record.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scratch.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using testing::TestService;

const std::filesystem::path kSource = KESTRUNE_SOURCE_DIR;
constexpr std::string_view kToken = "monitoring-secret-token";
// The id in this reply returns in the path of the close request, /api/v2/alarms/close/4711. Change
// both together.
constexpr std::string_view kCreated = R"({"success":true,"data":{"id":4711}})";

// A file that cannot be opened fails the test but does not end it; the caller goes on with an
// empty text.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One code block of the README's section: a JSON list of mappings.
struct Recipe {
  std::vector<config::Mapping> mappings;
};

// Ties the JSON key "mappings" to the member, so that `readRecord` can fill a `Recipe`. The
// README's blocks are bare lists; `recipes` wraps them in an object with this key.
json::Fields<Recipe> recordFields(std::type_identity<Recipe>) {
  static constexpr json::Field<Recipe> fields[] = {json::field<&Recipe::mappings>("mappings")};
  return fields;
}

// The mapping pairs of the README's section, in its order: Alertmanager, Grafana, Uptime Kuma.
std::vector<std::vector<config::Mapping>> recipes() {
  const std::string readme = readFile(kSource / "README.md");
  const size_t section = readme.find("\n## Alarme aus Monitoring\n");
  EXPECT_NE(section, std::string::npos);
  // Searching from `section + 1` steps over the newline of the section's own heading, which would
  // otherwise match at once. Headings of a deeper level, "### ", do not end the section. If it is
  // the last one, `end` is npos and the loop stops when no further block is found.
  const size_t end = readme.find("\n## ", section + 1);
  std::vector<std::vector<config::Mapping>> out;
  for (size_t at = readme.find("```json\n", section); at < end; at = readme.find("```json\n", at)) {
    // Skips the 8 characters of the opening fence, newline included.
    at += 8;
    const size_t close = readme.find("```", at);
    auto pair = json::readRecord<Recipe>(R"({"mappings":)" + readme.substr(at, close - at) + "}");
    EXPECT_TRUE(pair) << pair.error().text();
    // A block that does not parse still takes its place as an empty list, so the others keep their
    // position.
    out.push_back(pair ? pair->mappings : std::vector<config::Mapping>{});
    at = close;
  }
  EXPECT_EQ(out.size(), 3u);
  // Whatever the README holds, the result has three entries; the check above has already reported
  // a different number.
  out.resize(3);
  return out;
}

// Sets up a service that runs with the README's mappings and a fake Divera that accepts one alarm
// and its closing. The members are initialised before the constructor's body runs, so `service` is
// ready when the replies are registered.
class Monitoring : public ::testing::Test {
 protected:
  Monitoring() {
    service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.body = std::string(kCreated)});
    service.divera().on("POST", "/api/v2/alarms/close/4711", fakes::Reply{.body = R"({"success":true})"});
  }

  // One alarm created, that alarm closed with `report`, and nothing else.
  void expectOneAlarmCreatedAndClosed(std::string_view report) {
    const std::vector<fakes::RecordedRequest> requests = service.divera().requests();
    // Ends this function before the elements are read; a surplus request shows itself by the path
    // of the last one.
    ASSERT_EQ(requests.size(), 2u) << (requests.empty() ? "" : requests.back().path);
    EXPECT_EQ(requests[0].path, "/api/v2/alarms");
    EXPECT_EQ(requests[1].path, "/api/v2/alarms/close/4711");
    // Compared as parsed JSON, so the spacing of the body does not matter. The report text is the
    // one that the closing rule builds from the sender's document.
    EXPECT_EQ(json::parse(requests[1].body).value(),
              json::Value(json::Object{{"Alarm", json::Object{{"closed", true}, {"report", report}}}}));
  }

  TestService service{[](config::Config& cfg) {
    cfg.Ingress.WebhookTokens = config::TokenMap{{"*", std::string(kToken)}};
    // Documents that no rule matches are dropped, so they add no request to the count.
    cfg.Ingress.Unmatched = "ignore";
    cfg.Mappings.emplace();
    // The rules of all three senders are active together, so each test also shows that the other
    // senders' rules keep out of its documents.
    for (const auto& pair : recipes()) cfg.Mappings->insert(cfg.Mappings->end(), pair.begin(), pair.end());
  }};
};

// Alertmanager's API on `port`: a request with a JSON body and its reply.
std::optional<testing::Reply> alertmanager(uint16_t port, std::string_view method, std::string_view path,
                                           std::string_view body = "") {
  // The length is taken from the body's bytes, and "Connection: close" asks the server to end the
  // connection after its reply.
  return testing::fetch(port, std::string(method) + " " + std::string(path) +
                                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                                  std::string(body));
}

// Without `endsAt` the alert is firing; with a time in the past it is resolved. The labels must
// stay the same in both documents, because Alertmanager recognises an alert by them.
std::string alertDocument(std::string_view endsAt) {
  return R"([{"labels":{"alertname":"HostDown","instance":"db1"},)"
         R"("annotations":{"summary":"db1 antwortet nicht"})" +
         (endsAt.empty() ? std::string() : R"(,"endsAt":")" + std::string(endsAt) + "\"") + "}]";
}

TEST_F(Monitoring, RealAlertmanagerFiresAndResolvesOneAlarm) {
  const testing::TempDir dir;
  const uint16_t port = testing::unusedLoopbackPort();
  {
    // The stream closes with this block, so the configuration is completely on disk before the
    // process starts and reads it.
    std::ofstream config(dir.file("alertmanager.yml"));
    // Short group times keep the test quick, while a repeat interval of one hour rules out a
    // repeated notification during it. The resolved message comes only with `send_resolved`.
    config << "route:\n  receiver: kestrune\n  group_by: [alertname]\n"
              "  group_wait: 1s\n  group_interval: 2s\n  repeat_interval: 1h\n"
              "receivers:\n  - name: kestrune\n    webhook_configs:\n"
              "      - url: http://127.0.0.1:"
           << service.port()
           << "/in/webhook/alertmanager\n        send_resolved: true\n"
              "        http_config:\n          authorization:\n            type: Bearer\n"
              "            credentials: "
           << kToken << "\n";
  }
  // An empty cluster address turns off clustering, so the process opens no port for peers.
  testing::Process am({"prometheus-alertmanager", "--config.file=" + dir.file("alertmanager.yml"),
                       "--storage.path=" + dir.file("data"),
                       "--web.listen-address=127.0.0.1:" + std::to_string(port),
                       "--cluster.listen-address=", "--log.level=warn"});
  ASSERT_TRUE(am.started()) << "prometheus-alertmanager is not installed: run scripts/install-deps";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    // No reply at all just means that the process is not listening yet; the loop asks again until
    // the deadline.
    const auto ready = alertmanager(port, "GET", "/-/ready");
    if (ready && ready->status == 200) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << am.err();
    std::this_thread::sleep_for(100ms);
  }

  const auto fired = alertmanager(port, "POST", "/api/v2/alerts", alertDocument(""));
  ASSERT_TRUE(fired && fired->status == 200) << (fired ? fired->body : am.err());
  // The alarm must exist before the alert is resolved. Resolving it within the group wait of one
  // second could end it before any firing notification went out.
  ASSERT_TRUE(service.divera().waitForRequests(1, 30s)) << am.err();
  const auto alarm = json::parse(service.divera().requests().at(0).body).value();
  EXPECT_EQ(alarm.at("Alarm").at("title").as_string(), "HostDown");
  EXPECT_EQ(alarm.at("Alarm").at("foreign_id").as_string(), "AM-HostDown");

  base::Instant past = base::now();
  // One second back, so the end already lies in the past when Alertmanager reads it.
  past.seconds -= 1;
  const auto resolved =
      alertmanager(port, "POST", "/api/v2/alerts", alertDocument(base::formatRFC3339(past)));
  ASSERT_TRUE(resolved && resolved->status == 200) << (resolved ? resolved->body : am.err());
  ASSERT_TRUE(service.divera().waitForRequests(2, 30s)) << am.err();
  // A few more of Alertmanager's flushes: nothing else may come.
  std::this_thread::sleep_for(5s);
  expectOneAlarmCreatedAndClosed("Behoben: HostDown");
  EXPECT_EQ(service.log().text().find("delivery failed"), std::string::npos) << service.log().text();
}

// Sends `body` to the webhook channel `channel` with the token.
void post(TestService& service, std::string_view channel, const std::string& body) {
  const http::Response reply =
      service.handler()(testing::makeRequest("POST", "/in/webhook/" + std::string(channel), body,
                                             {{"Authorization", "Bearer " + std::string(kToken)}}));
  // Also holds for a document that no rule matches: ignoring it is a success for the sender.
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// Replaces every occurrence and goes on behind the inserted text, so a replacement that contains
// `from` is not replaced again. `from` must not be empty, or the loop would find it forever. If
// `from` does not occur, the text comes back unchanged.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The body of a captured request.
std::string fixtureBody(std::string_view name) {
  const std::string raw = readFile(kSource / "tests/httpserver/senders" / name);
  // The body starts behind the blank line, 4 characters after the match begins. Fixtures therefore
  // need CRLF line ends, which the binary read preserves.
  return raw.substr(raw.find("\r\n\r\n") + 4);
}

TEST_F(Monitoring, GrafanaFiresRepeatsAndResolvesOneAlarm) {
  const std::string firing = fixtureBody("grafana-webhook.http");
  post(service, "grafana", firing);
  post(service, "grafana", firing);  // Grafana repeats while it stays firing
  // Changes the status wherever it occurs in the document, so no part of it still says firing.
  std::string resolved = replace(firing, R"("status":"firing")", R"("status":"resolved")");
  // The title carries the state as well, and it is this text that the closing report repeats.
  resolved = replace(resolved, "[FIRING:1]", "[RESOLVED]");
  post(service, "grafana", resolved);
  expectOneAlarmCreatedAndClosed("[RESOLVED] Pegel hoch (nord)");
}

TEST_F(Monitoring, UptimeKumaDownAndUpIsOneAlarm) {
  const std::string down = fixtureBody("uptime-kuma-webhook.http");
  post(service, "uptime-kuma", down);
  // Its "Test" button: no heartbeat, no monitor; neither rule is meant for it.
  post(service, "uptime-kuma", R"({"heartbeat":null,"monitor":null,"msg":"Uptime Kuma Testing"})");
  std::string up = replace(down, R"("status":0)", R"("status":1)");
  // The message is replaced along with the status, since the report expected below shows the new
  // text.
  up = replace(up, "[🔴 Down] timeout of 48000ms exceeded", "[✅ Up] 200 - OK");
  post(service, "uptime-kuma", up);
  expectOneAlarmCreatedAndClosed("[Leitstelle] [✅ Up] 200 - OK");
  // The first request is the creation, so its title comes from the rule for an outage.
  EXPECT_EQ(json::parse(service.divera().requests()[0].body).value().at("Alarm").at("title").as_string(),
            "Leitstelle ausgefallen");
}

}  // namespace
}  // namespace kestrune::httpserver
