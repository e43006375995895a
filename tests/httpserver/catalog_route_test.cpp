// The catalog route as the service answers it: through the server's handler,
// with a store whose Divera settings point at a fake.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <stop_token>
#include <string>

#include "auth/auth.h"
#include "base/logger.h"
#include "config/store.h"
#include "httpserver/server.h"
#include "httpserver/services.h"
#include "json/parse.h"
#include "support/fake_divera.h"
#include "support/service.h"

namespace kestrune::httpserver {
namespace {

namespace fs = std::filesystem;

// Owns one fresh directory for the lifetime of the object: the constructor creates it under the
// system's temporary path, the destructor deletes it with everything inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place and returns the same buffer, so the pattern
    // has to be a mutable string that is still alive when path_ copies the result.
    std::string pattern = (fs::temp_directory_path() / "kestrune-catalog-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

class CatalogRouteTest : public ::testing::Test {
 protected:
  // Runs once the members below are built, since the fake's address is known only then. A failed
  // update is fatal here, and gtest then skips the test body.
  void SetUp() override {
    const auto status = store->Update([&](config::Config& cfg) -> base::Status {
      cfg.Divera.BaseURL = divera.baseURL();
      cfg.Divera.AccessKey = "route-key";
      cfg.Divera.TimeoutS = 10;
      return {};
    });
    ASSERT_TRUE(status) << status.error().text();
  }

  // A GET of the catalog by the signed-in administrator.
  http::Request catalogRequest(std::stop_token stop = {}) const {
    // Secret and user name are read from the store at the moment of the call, so the signature
    // matches what the server checks against. The session is good for 3600 seconds.
    const config::Config cfg = store->Get();
    base::Instant expires = base::now();
    expires.seconds += 3600;
    const auto token = auth::SignSession(cfg.Server.SessionSecret, cfg.Server.AdminUsername, expires).value();
    http::Request request;
    request.method = "GET";
    request.target = request.path = "/ui/api/divera247/catalog";
    request.headers.add("Cookie", "ks_session=" + token);
    request.stop = std::move(stop);
    return request;
  }

  // The order of the members matters: services needs the directory and the logger, store and
  // server need services, and handler needs server. Destruction runs backwards, so the directory
  // goes last.
  TempDir dir;
  fakes::FakeDivera divera;
  std::ostringstream log;
  base::Logger logger{log};
  std::unique_ptr<Services> services =
      Services::build({.configPath = dir.file("config.json"), .logger = logger}).value();
  config::Store* store = &services->store();
  Server server = Server::New(*services);
  testing::InProcessHandler handler = testing::inProcess(server.Handler());
};

TEST_F(CatalogRouteTest, AnswersWithTheCatalogOfTheConfiguredAccount) {
  // The reply has groups and consumers but no other lists, which is why units and vehicles are
  // expected as null rather than as empty arrays.
  divera.on("GET", "/api/v2/pull/all",
            fakes::Reply{.body = R"({"data": {"group": {"7": {"name": "Atemschutz <A&B>"}},)"
                                 R"( "consumer": {"8": {"name": "Erika"}}}})"});

  const http::Response response = handler(catalogRequest());

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(response.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(response.body.starts_with(
      R"({"catalog":{"units":null,"groups":[{"id":7,"label":"Atemschutz \u003cA\u0026B\u003e"}],)"
      R"("persons":[{"id":8,"label":"Erika"}],"vehicles":null},"diagnostics":{)"))
      << response.body;
  const auto requests = divera.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The key stored in SetUp has to turn up exactly once in the query of the single request.
  EXPECT_EQ(requests[0].query.at("accesskey"), std::vector<std::string>{"route-key"});
}

TEST_F(CatalogRouteTest, TheRequestsCancellationReachesDivera) {
  std::stop_source gone;
  // Stopped before the handler runs, so the outcome does not depend on timing: the fake must see
  // no request at all, and status_code is 0 because no reply from Divera exists.
  gone.request_stop();

  const http::Response response = handler(catalogRequest(gone.get_token()));

  EXPECT_EQ(response.status, 502);
  const json::Value body = json::parse(response.body).value();
  EXPECT_TRUE(std::string(body.at("error").as_string()).ends_with("request canceled")) << response.body;
  EXPECT_EQ(body.at("status_code").as_double(), 0);
  EXPECT_TRUE(divera.requests().empty());
}

}  // namespace
}  // namespace kestrune::httpserver
