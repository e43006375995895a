// The administrators' actions the journal keeps: who logged in or failed to, and
// when the configuration was saved, the password changed and Divera tested.
#include <gtest/gtest.h>

#include <string>

#include "httpserver/services.h"
#include "journal/journal.h"
#include "journal/sqlite.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::makeRequest;

TEST(JournalAdminEvents, RecordsLoginsSavesPasswordChangesAndDiveraTests) {
  testing::AdminSession admin;
  EXPECT_EQ(admin.send(testing::makeFormRequest("/login", "username=admin&password=falsch")).status, 200);
  admin.login();
  EXPECT_EQ(admin.sendAsAdmin(makeRequest("GET", "/ui/api/config")).status, 200);
  const std::string document = admin.sendAsAdmin(makeRequest("GET", "/ui/api/config")).body;
  EXPECT_EQ(admin.sendAsAdmin(makeRequest("PUT", "/ui/api/config", document)).status, 200);
  EXPECT_EQ(admin
                .sendAsAdmin(testing::makeFormRequest(
                    "/ui/password", "current_password=" + std::string(testing::kAdminPassword) +
                                        "&password=ein-neues-passwort"))
                .status,
            303);
  admin.sendAsAdmin(makeRequest("POST", "/ui/test-divera"));  // no access key: it fails
  ASSERT_TRUE(admin.journal().flush());

  auto db = journal::Database::open(journalPath(admin.configPath()), journal::Database::Mode::ReadWrite);
  ASSERT_TRUE(db) << db.error().text();
  const auto events = db->queryText(
      "SELECT group_concat(kind || ' ' || user_name || ' ' || address || ' ' || detail, '|') "
      "FROM (SELECT * FROM admin_events ORDER BY id)");
  ASSERT_TRUE(events) << events.error().text();
  EXPECT_EQ(*events,
            "login_failed admin 127.0.0.1 |login_ok admin 127.0.0.1 |config_saved admin 127.0.0.1 |"
            "password_changed admin 127.0.0.1 |divera_test admin 127.0.0.1 Divera247 access_key is empty");
  // Neither the wrong password nor the new one reaches the journal.
  const auto leaked = db->queryInt64(
      "SELECT count(*) FROM admin_events WHERE user_name || address || detail LIKE '%falsch%' "
      "OR user_name || address || detail LIKE '%passwort%'");
  EXPECT_EQ(leaked.value_or(-1), 0);
}

}  // namespace
}  // namespace kestrune::httpserver
