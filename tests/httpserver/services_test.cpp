// The one wiring of the service's objects: the clock it is given is the time that
// every handler reads, for the health reply, session expiry and received messages.
#include "httpserver/services.h"

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "base/time.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

TEST(Services, HandlersReadTheServicesClock) {
  const base::Instant fixed = base::parseRFC3339("2100-01-01T00:00:00Z").value();
  AdminSession admin([fixed] { return fixed; });

  const http::Response health = admin.send(makeRequest("GET", "/healthz"));
  EXPECT_EQ(health.body, "{\"ok\":true,\"time\":\"2100-01-01T00:00:00Z\",\"journal\":\"ok\"}\n");

  // A session that the system time still accepts has expired by the service's time.
  const config::Config cfg = admin.store().Get();
  base::Instant inAnHour = base::now();
  inAnHour.seconds += 3600;
  http::Request stale = makeRequest("GET", "/ui/api/vocabulary");
  testing::addSession(stale, auth::SignSession(cfg.Server.SessionSecret, "admin", inAnHour).value());
  EXPECT_EQ(admin.send(std::move(stale)).status, 303);
  EXPECT_EQ(admin.sendAsAdmin(makeRequest("GET", "/ui/api/vocabulary")).status, 200);

  // The default document is in dry run, whose echo shows the rendered title.
  ASSERT_TRUE(admin.store().Update([](config::Config& next) {
    next.Ingress.AllowUnauthenticated = true;
    config::Mapping mapping;
    mapping.ID = "clock";
    mapping.Enabled = true;
    mapping.Target = "alarm";
    mapping.TitleTemplate = "{{.ReceivedAt}}";
    next.Mappings = std::vector<config::Mapping>{mapping};
    return base::Status();
  }));
  const http::Response delivered = admin.send(makeRequest("POST", "/in/webhook/alarm", "x"));
  EXPECT_EQ(delivered.status, 200) << delivered.body;
  EXPECT_NE(delivered.body.find("2100-01-01 00:00:00 +0000 UTC"), std::string::npos) << delivered.body;
}

}  // namespace
}  // namespace kestrune::httpserver
