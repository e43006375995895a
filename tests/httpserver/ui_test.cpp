/*
 * Requests the admin interface through an AdminSession and compares the answers with the files
 * below web/ in the source tree. The tests cover the page, the JSON answers below /ui/api/, the
 * asset files with their types and caching headers, and the embedded tables kPageAssets and
 * kLoginAssets, which are read directly without a request. webFile supplies the expected bytes
 * from disk, so a change below web/ has to reach the embedded copy before these tests pass.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "httpserver/assets.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

// Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened gives an
// empty string and no failure.
std::string webFile(const std::string& path) {
  std::ifstream in(KESTRUNE_SOURCE_DIR "/web/" + path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string uiFile() {
  return webFile("ui.html");
}

// A path below /ui/ that names no file, such as /ui/a/b?c=d, still gets the page with status 200.
TEST(UI, ServesTheEmbeddedPageForEveryPathBelowUI) {
  AdminSession admin;
  const std::string page = uiFile();
  // A missing ui.html would read as empty and then match an empty response body.
  ASSERT_FALSE(page.empty());
  for (const char* target : {"/ui/", "/ui/index.html", "/ui/a/b?c=d"}) {
    SCOPED_TRACE(target);
    const http::Response response = admin.sendAsAdmin(makeRequest("GET", target));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(response.headers.get("X-Content-Type-Options"), "nosniff");
    // Comparing inside EXPECT_TRUE keeps a failure from printing both whole pages.
    EXPECT_TRUE(response.body == page) << "the page differs from web/ui.html";
  }
}

// Unknown paths below /ui/api/ do not fall back to the page: with a session they get a JSON 404.
// The same request without one gets 303, so the answer does not reveal whether the path exists.
TEST(UI, AnswersUnknownAPIPathsWithJSONBehindTheGate) {
  AdminSession admin;
  for (const char* target : {"/ui/api/nope", "/ui/api/config/", "/ui/api/preview", "/ui/api/a/b?c=d"}) {
    SCOPED_TRACE(target);
    const http::Response response = admin.sendAsAdmin(makeRequest("GET", target));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(response.body, "{\"error\":\"not found\"}\n");
    EXPECT_EQ(admin.send(makeRequest("GET", target)).status, 303) << "without a session, the login";
  }
  // The JSON answers begin behind the slash; /ui/api itself is a page path like /ui/a/b.
  EXPECT_EQ(admin.sendAsAdmin(makeRequest("GET", "/ui/api")).status, 200) << "the page's own path";
}

TEST(UIAssets, ServeEveryFileOfThePageWithItsContentType) {
  struct Case {
    // Serves twice: as the rest of the URL behind /ui/assets/ and as the file's path below web/.
    const char* path;
    const char* contentType;
  };
  const Case cases[] = {
      {"ui.html", "text/html; charset=utf-8"},
      {"ui.css", "text/css; charset=utf-8"},
      {"js/main.mjs", "text/javascript; charset=utf-8"},
      {"js/pages/mappings.mjs", "text/javascript; charset=utf-8"},
  };
  AdminSession admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const http::Response response =
        admin.sendAsAdmin(makeRequest("GET", std::string("/ui/assets/") + c.path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("Content-Type"), c.contentType);
    // no-cache lets a browser keep the file but makes it ask again before each use, which the ETag
    // then answers cheaply.
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_TRUE(response.body == webFile(c.path)) << "differs from web/" << c.path;
  }
}

// Fails in both directions: for a file on disk that was not embedded, and for an embedded path
// that has no file.
TEST(UIAssets, EmbedEveryFileBelowWeb) {
  std::set<std::string> embedded;
  for (const auto table : {kPageAssets, kLoginAssets}) {
    for (const Asset& asset : table) embedded.emplace(asset.path);
  }
  std::set<std::string> onDisk;
  const std::filesystem::path web = KESTRUNE_SOURCE_DIR "/web";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    // The path relative to web/, such as js/main.mjs, is the form Asset::path has. Directories are
    // walked but not collected.
    if (entry.is_regular_file()) onDisk.insert(entry.path().lexically_relative(web).string());
  }
  EXPECT_EQ(embedded, onDisk);
}

// Asset paths match exactly: upper case, a trailing slash or an escaped letter (%75 is u) do not
// find ui.css. The 404 here is plain text, unlike the JSON one below /ui/api/.
TEST(UIAssets, UnknownPathsAreNotFound) {
  AdminSession admin;
  for (const char* target : {"/ui/assets/", "/ui/assets/nope.css", "/ui/assets/js/", "/ui/assets/ui.css/",
                             "/ui/assets/UI.CSS", "/ui/assets/%75i.css", "/ui/assets/login.css"}) {
    SCOPED_TRACE(target);
    const http::Response response = admin.sendAsAdmin(makeRequest("GET", target));
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found\n");
  }
}

TEST(UIAssets, AnswerARevalidationOfTheSameContentWith304) {
  AdminSession admin;
  const http::Response first = admin.sendAsAdmin(makeRequest("GET", "/ui/assets/ui.css"));
  const std::string etag(first.headers.get("ETag"));
  // The substr(1, 32) below relies on this length to cut off just the quotes.
  ASSERT_EQ(etag.size(), 34u) << etag;  // 32 hex digits in quotes
  EXPECT_EQ(admin.sendAsAdmin(makeRequest("GET", "/ui/")).headers.get("ETag").size(), 34u);
  EXPECT_NE(admin.sendAsAdmin(makeRequest("GET", "/ui/")).headers.get("ETag"), etag) << "one tag per file";

  struct Case {
    const char* name;
    std::string ifNoneMatch;
    int status;
  };
  // If-None-Match compares weakly, so a W/ prefix still matches. Without its quotes the value is
  // no entity tag, matches nothing and gets the full answer.
  const Case cases[] = {
      {"the tag", etag, 304},
      {"the tag, weak", "W/" + etag, 304},
      {"in a list", "\"other\", " + etag, 304},
      {"any", "*", 304},
      {"another tag", "\"other\"", 200},
      {"the tag unquoted", etag.substr(1, 32), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request = makeRequest("GET", "/ui/assets/ui.css");
    request.headers.set("If-None-Match", c.ifNoneMatch);
    const http::Response response = admin.sendAsAdmin(std::move(request));
    EXPECT_EQ(response.status, c.status);
    // The 304 carries the same tag and caching header as the 200; only the body is left out.
    EXPECT_EQ(response.headers.get("ETag"), etag);
    EXPECT_EQ(response.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(response.body.empty(), c.status == 304);
  }
}

// What the Content-Security-Policy refuses must not be in the files at all, also on
// paths of the page that no browser test takes.
TEST(UIAssets, CarryNoInlineScriptOrStyle) {
  // This is a plain search of the bytes, so a banned string fails even inside a comment.
  // "<script>" matches just the bare tag; one with a src attribute passes.
  for (const auto table : {kPageAssets, kLoginAssets}) {
    for (const Asset& asset : table) {
      SCOPED_TRACE(asset.path);
      for (const std::string_view banned : {"<style", "style=", ".style", "<script>", "javascript:"}) {
        EXPECT_EQ(asset.bytes.find(banned), std::string_view::npos) << banned;
      }
      // Finds an attribute such as onclick= inside a tag, also when the tag spans lines, since
      // [^>]* matches line breaks but stops at the tag's end.
      EXPECT_FALSE(RE2::PartialMatch(asset.bytes, R"(<[a-zA-Z][^>]*\son[a-zA-Z]+\s*=)")) << "an on* handler";
    }
  }
}

}  // namespace
}  // namespace kestrune::httpserver
