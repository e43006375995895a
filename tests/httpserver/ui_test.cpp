#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

std::string uiFile() {
  std::ifstream in(KESTRUNE_SOURCE_DIR "/web/ui.html", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(UI, ServesTheEmbeddedPageForEveryPathBelowUI) {
  AdminSession admin;
  const std::string page = uiFile();
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/ui/", "/ui/index.html", "/ui/a/b?c=d"}) {
    SCOPED_TRACE(target);
    const http::Response response = admin.sendAsAdmin(makeRequest("GET", target));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(response.body == page) << "the page differs from web/ui.html";
  }
}

}  // namespace
}  // namespace kestrune::httpserver
