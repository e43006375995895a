// The service of the ingress tests: every sender token known, one mapping that
// matches every message and prints the fields the adapter filled, and the fake
// Divera API accepting alarms. Helpers send raw HTTP and read what Divera got.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/parse.h"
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

}  // namespace kestrune::httpserver::ingress_testing
