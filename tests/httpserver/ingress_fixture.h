// The service of the ingress tests: every sender token known, one mapping that
// matches every message and prints the fields the adapter filled, and the fake
// Divera API accepting alarms. Helpers send raw HTTP and read what Divera got.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/loopback.h"
#include "support/service.h"

namespace kestrune::httpserver::ingress_testing {

inline constexpr std::string_view kNtfyToken = "ntfy-secret-token";
inline constexpr std::string_view kWebhookToken = "hook-secret-token";
inline constexpr std::string_view kGotifyToken = "gotify-secret-token";
inline constexpr std::string_view kDiveraReply = R"({"success":true})";

// The probe mapping: its templates print source, channel, title, message, priority, Raw and address.
inline config::Mapping probeMapping(std::string id = "probe") {
  config::Mapping m;
  m.ID = id;
  m.Name = "Probe " + id;
  m.Enabled = true;
  m.Target = "Alarm";
  m.TitleTemplate = "{{.Source}}|{{.Channel}}|{{.Title}}";
  m.TextTemplate = "{{.Message}}|{{.Priority}}|{{.Raw}}";
  m.AddressTemplate = "{{.Address}}";
  m.NotificationType = 2;
  return m;
}

inline void ingressSetup(config::Config& cfg) {
  cfg.Ingress.NtfyTokens = config::TokenMap{{"*", std::string(kNtfyToken)}};
  cfg.Ingress.WebhookTokens = config::TokenMap{{"*", std::string(kWebhookToken)}};
  cfg.Ingress.GotifyTokens = std::vector<std::string>{std::string(kGotifyToken)};
  cfg.Mappings = std::vector<config::Mapping>{probeMapping()};
}

// What one Divera alarm request carried.
struct Seen {
  std::string title;    // "source|channel|title"
  std::string text;     // "message|priority|raw"
  std::string address;  // the message's address, "" when the request had none
  bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.title << " / " << s.text << " / " << s.address << "}";
}

class IngressTest : public ::testing::Test {
 protected:
  IngressTest() {
    service.divera().on("POST", "/api/v2/alarms",
                        fakes::Reply{.status = 200, .body = std::string(kDiveraReply)});
  }

  // Sends one request on a new connection; the body gets its Content-Length.
  testing::Reply send(std::string_view method, std::string_view target, std::string_view body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    raw += body;
    auto reply = testing::fetch(service.port(), raw);
    if (!reply) {
      ADD_FAILURE() << "no reply to " << method << " " << target;
      return {};
    }
    return *reply;
  }

  // The alarms Divera received, oldest first.
  std::vector<Seen> seen() {
    std::vector<Seen> out;
    for (const fakes::RecordedRequest& r : service.divera().requests()) {
      auto body = json::parse(r.body);
      if (!body || !body->is_object() || !body->get_object().contains("Alarm")) {
        ADD_FAILURE() << "unexpected Divera request " << r.path << " " << r.body;
        continue;
      }
      const json::Object& alarm = body->get_object().at("Alarm").get_object();
      const json::Value* address = alarm.if_contains("address");
      out.push_back(Seen{std::string(alarm.at("title").get_string()),
                         std::string(alarm.at("text").get_string()),
                         address ? std::string(address->get_string()) : std::string()});
    }
    return out;
  }

  // The one alarm sent since the last call; fails the test when there was not exactly one.
  Seen lastSeen() {
    std::vector<Seen> all = seen();
    if (all.size() != consumed_ + 1) {
      ADD_FAILURE() << "expected one new Divera request, got " << all.size() - consumed_;
      consumed_ = all.size();
      return {};
    }
    return all[consumed_++];
  }

  // No new Divera request since the last lastSeen().
  bool nothingSent() { return seen().size() == consumed_; }

  testing::TestService service{ingressSetup};

 private:
  size_t consumed_ = 0;
};

// The reply to a successful delivery through the probe mapping.
inline std::string deliveredBody(std::string_view id = "probe") {
  return R"({"ok":true,"results":[{"mapping_id":")" + std::string(id) + R"(","mapping_name":"Probe )" +
         std::string(id) + R"(","target":"Alarm","status_code":200,"response":"{\"success\":true}"}]})" +
         "\n";
}

// The pieces of a probe text between its "|", the last piece taking the rest.
inline std::vector<std::string> probePieces(std::string_view text, size_t count) {
  std::vector<std::string> pieces;
  while (pieces.size() + 1 < count && text.find('|') != std::string_view::npos) {
    pieces.emplace_back(text.substr(0, text.find('|')));
    text.remove_prefix(text.find('|') + 1);
  }
  pieces.emplace_back(text);
  pieces.resize(count);
  return pieces;
}

inline std::string jsonText(std::string_view text) {
  std::string out;
  json::writeString(out, text);
  return out;
}

// The end of the exact reply to a delivery of `seen` through the probe mapping, after
// the results: "}" and a line feed for webhooks; for Gotify and ntfy first the message
// object their clients read, with `tags` and Gotify's `extras` as given. The members the
// service picks itself (the id, the times) are taken from `body` once they are checked,
// so that a wrong one fails.
inline std::string clientMembers(const Seen& seen, std::string_view body,
                                 const std::vector<std::string>& tags = {}, std::string_view extras = "{}") {
  const std::vector<std::string> head = probePieces(seen.title, 3);  // source, channel, title
  const std::vector<std::string> text = probePieces(seen.text, 3);   // message, priority, raw
  std::string out;
  if (head[0] == "webhook") return "}\n";

  auto reply = json::parse(body);
  if (!reply || !reply->is_object()) {
    ADD_FAILURE() << "no JSON object: " << body;
    return {};
  }
  const json::Object& object = reply->get_object();
  const json::Value* id = object.if_contains("id");
  const json::Value* time = object.if_contains(head[0] == "gotify" ? "date" : "time");
  if (id == nullptr || time == nullptr) {
    ADD_FAILURE() << "no id or time: " << body;
    return {};
  }
  const int64_t nowSeconds = base::now().seconds;
  const auto recent = [&](int64_t seconds) { return seconds > nowSeconds - 120 && seconds <= nowSeconds; };
  const auto validID = [](double value) {
    return value >= 1 && value < 9007199254740992.0 && value == std::floor(value);
  };
  const std::string priority = text[1] == "0" ? "" : text[1];
  if (head[0] == "gotify") {
    EXPECT_TRUE(id->is_double() && validID(id->get_double())) << body;
    const auto date =
        time->is_string() ? base::parseRFC3339(time->get_string()) : base::Result<base::Instant>();
    EXPECT_TRUE(date && recent(date->seconds)) << body;
    out += ",\"id\":" + std::to_string(id->is_double() ? static_cast<int64_t>(id->get_double()) : 0) +
           ",\"appid\":0,\"message\":" + jsonText(text[0]) + ",\"title\":" + jsonText(head[2]) +
           ",\"priority\":" + text[1] + ",\"date\":" + jsonText(time->is_string() ? time->get_string() : "") +
           ",\"extras\":" + std::string(extras);
  } else {
    const std::string idText = id->is_string() ? std::string(id->get_string()) : "";
    EXPECT_TRUE(!idText.empty() && idText.find_first_not_of("0123456789") == std::string::npos &&
                validID(std::stod(idText)))
        << body;
    const int64_t seconds = time->is_double() ? static_cast<int64_t>(time->get_double()) : 0;
    EXPECT_TRUE(recent(seconds)) << body;
    out += ",\"id\":" + jsonText(idText) + ",\"time\":" + std::to_string(seconds) +
           ",\"expires\":" + std::to_string(seconds + 12 * 3600) +
           ",\"event\":\"message\",\"topic\":" + jsonText(head[1]);
    if (!head[2].empty()) out += ",\"title\":" + jsonText(head[2]);
    out += ",\"message\":" + jsonText(text[0]);
    if (!priority.empty()) out += ",\"priority\":" + priority;
    if (!tags.empty()) {
      json::Array list;
      for (const std::string& tag : tags) list.emplace_back(tag);
      out += ",\"tags\":" + json::write(list);
    }
  }
  return out + "}\n";
}

// The exact reply to a delivery of `seen` through the probe mapping, as clientMembers reads it.
inline std::string deliveredBody(const Seen& seen, std::string_view body,
                                 const std::vector<std::string>& tags = {}, std::string_view extras = "{}") {
  const std::string plain = deliveredBody();
  return plain.substr(0, plain.size() - 2) + clientMembers(seen, body, tags, extras);
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request and the alarm it must raise.
struct DeliveryCase {
  const char* name;
  std::string_view method;
  std::string target;
  Headers headers;
  std::string body;
  Seen want;
  std::vector<std::string> tags{};  // what an ntfy reply lists
  std::string_view extras = "{}";   // what a Gotify reply carries
};

inline const std::string kHook = "?token=" + std::string(kWebhookToken);
inline const std::string kNtfy = "?token=" + std::string(kNtfyToken);
inline const std::string kGotify = "?token=" + std::string(kGotifyToken);
inline const std::string kJSON = "application/json";
inline const std::string kForm = "application/x-www-form-urlencoded";

// Tables of requests that each deliver one message through the probe mapping.
class Adapters : public IngressTest {
 protected:
  template <size_t N>
  void check(const DeliveryCase (&cases)[N]) {
    for (const DeliveryCase& c : cases) {
      SCOPED_TRACE(c.name);
      const testing::Reply reply = send(c.method, c.target, c.body, c.headers);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.headers.get("Content-Type"), "application/json");
      EXPECT_EQ(reply.body, deliveredBody(c.want, reply.body, c.tags, c.extras));
      EXPECT_EQ(lastSeen(), c.want);
    }
  }
};

}  // namespace kestrune::httpserver::ingress_testing
