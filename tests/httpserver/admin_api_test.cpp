/*
 * Sends requests for /ui/api/config and /ui/api/vocabulary as a signed-in admin and holds status,
 * headers and body against the session's store and its file on disk. Documents are put together as
 * raw text and sent by PUT; the outcome is then read back from the store, from a later GET or from
 * the file's bytes. Each test makes its own AdminSession, and where a case is meant to change the
 * configuration and is compared with the starting one, each case gets a fresh session. The last
 * test runs store updates from a second thread against the PUTs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/atomic_file.h"
#include "base/time_zone.h"
#include "config/config_json.h"
#include "json/parse.h"
#include "json/write.h"
#include "support/admin_session.h"

namespace kestrune::httpserver {
namespace {

using testing::AdminSession;
using testing::makeRequest;

// Takes the body as raw text and does not look at it, so that broken, empty and overlong documents
// reach the handler too. The caller judges the status, since refusals go through here as well.
http::Response putConfig(const AdminSession& admin, std::string body) {
  return admin.sendAsAdmin(makeRequest("PUT", "/ui/api/config", std::move(body), "application/json"));
}

// A valid document with `divera` and `rest` (members after "divera") put in.
std::string document(std::string_view divera = R"({"timeout_seconds":20})", std::string_view rest = "",
                     std::string_view server = R"({"listen":":8080","admin_username":"admin"})") {
  // The pieces are joined unchecked, which lets a caller put in wrong types or unknown members.
  // With the defaults the result is {"version":1,"server":{...},"divera":{"timeout_seconds":20}}.
  std::string doc = R"({"version":1,"server":)" + std::string(server) + R"(,"divera":)" + std::string(divera);
  // The comma is added here, so `rest` must come without one at its start; an empty `rest` must
  // add nothing, or the document would end in a stray comma.
  if (!rest.empty()) doc += "," + std::string(rest);
  return doc + "}";
}

// Compares the whole body as text, so the order of the members, the escaping and the final line
// feed count too. The access key and the ingress tokens are shown in full; what is held back is
// the password hash and the session secret.
TEST(APIConfig, GetShowsEverythingButTheSecrets) {
  AdminSession admin;
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    // Filled by position: base URL, access key, ucr, time-out, dry run. The two numbers differ so
    // that swapping them would show in the reply.
    cfg.Divera = {"https://divera.example", "geheimer-key", 7, 20, true};
    cfg.Ingress.NtfyTokens = config::TokenMap{{"alarm", "ntfy-tok"}};
    cfg.Ingress.WebhookTokens = config::TokenMap{{"*", "hook-tok"}};
    cfg.Ingress.GotifyTokens = std::vector<std::string>{"gotify-tok"};
    // Left empty, it must not appear in the reply's "ingress" at all.
    cfg.Ingress.Unmatched.clear();  // as in a document from before the choice existed
    config::Mapping m;
    m.ID = "m1";
    m.Name = "Alarm <1>";
    m.Source = "ntfy";
    m.Target = "alarm";
    cfg.Mappings = std::vector<config::Mapping>{m};
    return base::Status();
  }));
  const config::Config stored = admin.store().Get();
  const http::Response response = admin.sendAsAdmin(makeRequest("GET", "/ui/api/config"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(
      response.body,
      R"({"version":1,"server":{"listen":":8080","admin_username":"admin","time_zone":"Europe/Berlin"},)"
      R"("divera":{"base_url":"https://divera.example","access_key":"geheimer-key","ucr":7,)"
      R"("timeout_seconds":20,"dry_run":true},)"
      R"("ingress":{"allow_unauthenticated":false,"ntfy_tokens":{"alarm":"ntfy-tok"},)"
      R"("webhook_tokens":{"*":"hook-tok"},"gotify_tokens":["gotify-tok"]},)"
      R"("mappings":[{"id":"m1","name":"Alarm \u003c1\u003e","enabled":false,"source":"ntfy",)"
      R"("target":"alarm","title_template":"","text_template":"","notification_type":0,)"
      R"("send_push":false,"send_sms":false,"send_call":false,"send_mail":false,"send_pager":false,)"
      R"("private_mode":false}]})"
      "\n");
  // An empty string would be found at position 0 and fail these checks, so they also need the
  // session to start with both secrets set.
  EXPECT_EQ(response.body.find(stored.Server.AdminPasswordHash), std::string::npos);
  EXPECT_EQ(response.body.find(stored.Server.SessionSecret), std::string::npos);
}

// The order of sources and targets is part of what is checked, as is the absence of further
// entries.
TEST(APIVocabulary, ListsTheWordsTheEditorOffersWithTheirLabels) {
  AdminSession admin;
  const http::Response response = admin.sendAsAdmin(makeRequest("GET", "/ui/api/vocabulary"));
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  const auto reply = json::parse(response.body);
  ASSERT_TRUE(reply) << response.body;
  std::vector<std::string> sources;
  for (const json::Value& source : reply->at("sources").as_array()) {
    sources.emplace_back(source.at("word").as_string());
  }
  // "" reads like "any" and is not offered a second time.
  EXPECT_EQ(sources, (std::vector<std::string>{"any", "ntfy", "gotify", "webhook"}));
  const json::Array& targets = reply->at("targets").as_array();
  ASSERT_EQ(targets.size(), 4u);
  // Each target is written out again from its parsed value, so the expected text follows
  // json::write, with the members in alphabetical order, and not the layout of the reply.
  EXPECT_EQ(json::write(targets[0]), R"({"aliases":["alarms"],"label":"Alarmierung","word":"alarm"})");
  EXPECT_EQ(json::write(targets[1]),
            R"({"aliases":["message","mitteilung"],"label":"Mitteilung","word":"news"})");
  EXPECT_EQ(json::write(targets[2]), R"({"aliases":["termin"],"label":"Termin","word":"event"})");
  // Of the four targets this is the one that carries an "action".
  EXPECT_EQ(json::write(targets[3]),
            R"({"action":"close","aliases":["beenden"],"label":"Alarm beenden","word":"close"})");
}

TEST(APIVocabulary, OffersTheTimeZonesTheServiceAccepts) {
  AdminSession admin;
  const http::Response response = admin.sendAsAdmin(makeRequest("GET", "/ui/api/vocabulary"));
  ASSERT_EQ(response.status, 200);
  const json::Value reply = json::parse(response.body).value();
  std::vector<std::string> zones;
  for (const json::Value& zone : reply.at("time_zones").as_array()) {
    zones.emplace_back(zone.as_string());
  }
  // The same zones in the same order, so none is missing, added or moved on the way to the editor.
  EXPECT_EQ(zones, base::TimeZone::names());
  // A binary search finds its word reliably only in an ascending list, so names() has to be sorted
  // as well as hold the zone.
  EXPECT_TRUE(std::ranges::binary_search(zones, std::string("Europe/Berlin")));
}

// HEAD is refused although GET is served, and the refusal is plain text, unlike the JSON errors
// for documents that cannot be used.
TEST(APIConfig, OtherMethodsAre405) {
  AdminSession admin;
  const http::Response response = admin.sendAsAdmin(makeRequest("HEAD", "/ui/api/config"));
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers.get("Allow"), "GET, PUT");
  EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "method not allowed\n");
}

TEST(APIConfig, PutRefusesDocumentsAndLeavesTheStoreAlone) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Put before errors met while reading the JSON. Errors from checking the values of a document
  // that was read, such as a time-out of 0 or a doubled mapping id, come without it.
  const std::string bad = "Ungültige Konfiguration: ";
  // The expected texts are complete, so a changed wording fails here. "kein json" and the empty
  // body both stop at offset 0, but the first is a syntax error and the second an incomplete
  // document.
  const Case cases[] = {
      {"password hash sent along",
       document(R"({"timeout_seconds":20})", "",
                R"({"listen":":8080","admin_username":"admin","admin_password_hash":"sha256$1$a$b"})"),
       bad + R"(json: unknown field "admin_password_hash" in server)"},
      {"session secret sent along",
       document(R"({"timeout_seconds":20})", "",
                R"({"listen":":8080","admin_username":"admin","session_secret":"s"})"),
       bad + R"(json: unknown field "session_secret" in server)"},
      {"misspelt mapping member",
       document(R"({"timeout_seconds":20})",
                R"("mappings":[{"id":"a","source":"ntfy","target":"alarm","titel":"x"}])"),
       bad + R"(json: unknown field "titel" in mappings)"},
      {"unknown top-level member", document(R"({"timeout_seconds":20})", R"("comment":"x")"),
       bad + R"(json: unknown field "comment")"},
      {"wrong type", document(R"({"timeout_seconds":"20"})"),
       bad + "json: cannot unmarshal string into field divera.timeout_seconds of type int64"},
      {"not JSON", "kein json", bad + "json: syntax error at offset 0"},
      {"empty body", "", bad + "json: incomplete JSON at offset 0"},
      {"time-out 0 is checked before defaults", document(R"({"timeout_seconds":0})"),
       "divera.timeout_seconds muss zwischen 1 und 300 liegen"},
      {"blank listen address",
       document(R"({"timeout_seconds":20})", "", R"({"listen":"  ","admin_username":"admin"})"),
       "server.listen darf nicht leer sein"},
      {"duplicate mapping ids",
       document(
           R"({"timeout_seconds":20})",
           R"("mappings":[{"id":"a","source":"ntfy","target":"alarm"},{"id":"a","source":"any","target":"news"}])"),
       R"(mapping id "a" ist doppelt)"},
      {"unknown time zone",
       document(R"({"timeout_seconds":20})", "",
                R"({"listen":":8080","admin_username":"admin","time_zone":"Mars/Olympus"})"),
       R"(server.time_zone: unbekannte Zeitzone "Mars/Olympus")"},
  };
  // One session serves all cases, which works because each of them must leave the configuration as
  // it was.
  AdminSession admin;
  const std::string fileBefore = base::readFile(admin.configPath()).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response response = putConfig(admin, c.body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
    const json::Value reply = json::parse(response.body).value();
    EXPECT_EQ(reply.at("error").as_string(), c.error);
    // A refusal has no "ok" member, not one set to false, so its mere presence tells the two kinds
    // of reply apart.
    EXPECT_FALSE(reply.as_object().contains("ok"));
  }
  // Compared byte for byte once all cases have run: even a save that wrote equal values in another
  // layout would fail, though without telling which case did it.
  EXPECT_EQ(base::readFile(admin.configPath()).value(), fileBefore);
}

// Every case is answered with 200; `check` looks at the member the case is about, and the loop at
// what every PUT must keep.
TEST(APIConfig, PutStoresTheEditsAndKeepsTheSecrets) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"version 7 is stored as 1",
       R"({"version":7,"server":{"listen":":8080","admin_username":"admin"},"divera":{"timeout_seconds":20}})",
       [](const config::Config& c) { EXPECT_EQ(c.Version, 1); }},
      {"server members are trimmed",
       document(R"({"timeout_seconds":20})", "", R"({"listen":" :9090 ","admin_username":"\tchef\u00a0"})"),
       [](const config::Config& c) {
         // Trimming covers more than ASCII blanks: the name is sent as a tab, "chef" and a
         // no-break space.
         EXPECT_EQ(c.Server.Listen, ":9090");
         EXPECT_EQ(c.Server.AdminUsername, "chef");
       }},
      {"other members are taken as sent",
       document(R"({"base_url":" https://x.example ","access_key":" k ","timeout_seconds":20})",
                R"("ingress":{"gotify_tokens":[" g "]})"),
       [](const config::Config& c) {
         // Blanks may belong to a key, an address or a token, so these are stored exactly as sent.
         EXPECT_EQ(c.Divera.AccessKey, " k ");
         EXPECT_EQ(c.Divera.BaseURL, " https://x.example ");
         EXPECT_EQ(c.Ingress.GotifyTokens, std::vector<std::string>{" g "});
       }},
      {"free-form members take any name",
       document(R"({"timeout_seconds":20})",
                R"("ingress":{"ntfy_tokens":{"any-topic":"t"},"webhook_tokens":{"*":"w"}},)"
                R"("mappings":[{"id":"a","source":"ntfy","target":"alarm","cluster_routes":{"123":2},)"
                R"("extra":{"Whatever":{"deep":[1]}}}])"),
       [](const config::Config& c) {
         EXPECT_EQ(c.Ingress.NtfyTokens->at("any-topic"), "t");
         // A failed ASSERT leaves only this lambda; it guards the at(0) below, and the loop still
         // goes on to compare the secrets.
         ASSERT_EQ(c.Mappings->size(), 1u);
         EXPECT_EQ(c.Mappings->at(0).ClusterRoutes.at("123"), 2);
         EXPECT_TRUE(c.Mappings->at(0).Extra.contains("Whatever"));
       }},
      {"an empty base URL gets the default", document(R"({"base_url":"","timeout_seconds":20})"),
       [](const config::Config& c) { EXPECT_EQ(c.Divera.BaseURL, config::defaultBaseURL()); }},
      {"text after the document is not read", document() + " kein json",
       [](const config::Config& c) { EXPECT_EQ(c.Divera.TimeoutS, 20); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, so that no edit of an earlier case is taken for one of this
    // case.
    AdminSession admin;
    const config::Config old = admin.store().Get();
    const http::Response response = putConfig(admin, c.body);
    ASSERT_EQ(response.status, 200) << response.body;
    const config::Config stored = admin.store().Get();
    c.check(stored);
    EXPECT_EQ(stored.Server.AdminPasswordHash, old.Server.AdminPasswordHash);
    EXPECT_EQ(stored.Server.SessionSecret, old.Server.SessionSecret);
    // No document in these cases names a time zone, so the stored one has to stay.
    EXPECT_EQ(stored.Server.TimeZone, old.Server.TimeZone);
    // The reply shows the stored document, defaults included, as GET would.
    std::string expected = admin.sendAsAdmin(makeRequest("GET", "/ui/api/config")).body;
    // The GET body is put inside the reply's object, where its closing line feed has no place; the
    // reply ends with one of its own.
    expected.pop_back();  // the line feed
    EXPECT_EQ(response.body, R"({"ok":true,"config":)" + expected + "}\n");
  }
}

TEST(APIConfig, PutSetsTheTimeZoneAndKeepsItWhenLeftOut) {
  struct Case {
    const char* name;
    // The text of a whole member, name included, or empty to send none. That keeps a zone sent as
    // "" apart from a zone left out.
    std::string server;
    std::string stored;
  };
  const Case cases[] = {
      {"a zone is stored", R"("time_zone":"America/New_York")", "America/New_York"},
      {"blanks around it are trimmed", R"("time_zone":" Europe/Vienna\t")", "Europe/Vienna"},
      {"empty is the machine's zone", R"("time_zone":"")", ""},
      {"a document without it keeps the stored zone", "", "Europe/Berlin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdminSession admin;
    // The last case proves something only if a zone is already stored before the PUT.
    ASSERT_EQ(admin.store().Get().Server.TimeZone, "Europe/Berlin");
    const std::string sent =
        R"({"listen":":8080","admin_username":"admin")" + (c.server.empty() ? "" : "," + c.server) + "}";
    const http::Response response = putConfig(admin, document(R"({"timeout_seconds":20})", "", sent));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(admin.store().Get().Server.TimeZone, c.stored);
    // The page reads the zone back from the reply; the machine's zone is no member.
    const json::Value reply = json::parse(response.body).value();
    const json::Object& server = reply.at("config").at("server").as_object();
    if (c.stored.empty()) {
      EXPECT_FALSE(server.contains("time_zone"));
    } else {
      EXPECT_EQ(server.at("time_zone").as_string(), c.stored);
    }
  }
}

// A path from the page would have the service read any file it can reach as its key.
TEST(APIConfig, ShowsTheTLSFilesButNeverTakesThemFromThePage) {
  // The paths are set through the store, since a PUT cannot set them.
  AdminSession admin;
  ASSERT_TRUE(admin.store().Update([](config::Config& cfg) {
    cfg.Server.TLSCertFile = "/etc/kestrune/cert.pem";
    cfg.Server.TLSKeyFile = "/etc/kestrune/key.pem";
    return base::Status();
  }));
  const http::Response shown = admin.sendAsAdmin(makeRequest("GET", "/ui/api/config"));
  EXPECT_NE(
      shown.body.find(R"("tls_cert_file":"/etc/kestrune/cert.pem","tls_key_file":"/etc/kestrune/key.pem")"),
      std::string::npos)
      << shown.body;

  // Left out, replaced and emptied: all three are accepted with 200 and the paths ignored, whereas
  // a password hash or session secret sent along is refused as an unknown field.
  const std::string sent[] = {
      document(),  // without them
      document(R"({"timeout_seconds":20})", "",
               R"({"listen":":8080","admin_username":"admin","tls_cert_file":"/etc/passwd",)"
               R"("tls_key_file":"/etc/shadow"})"),
      document(R"({"timeout_seconds":20})", "",
               R"({"listen":":8080","admin_username":"admin","tls_cert_file":"","tls_key_file":""})"),
  };
  for (const std::string& body : sent) {
    SCOPED_TRACE(body);
    ASSERT_EQ(putConfig(admin, body).status, 200);
    const config::Config stored = admin.store().Get();
    EXPECT_EQ(stored.Server.TLSCertFile, "/etc/kestrune/cert.pem");
    EXPECT_EQ(stored.Server.TLSKeyFile, "/etc/kestrune/key.pem");
  }
}

TEST(APIConfig, PutReadsNoFurtherThanTwoMebibytes) {
  // 2 * 1024 * 1024 bytes.
  constexpr size_t kLimit = 2'097'152;
  AdminSession admin;
  // The same document padded inside with blanks, so that it ends just within or just beyond the limit.
  const std::string doc = document();
  // Takes off the closing brace, adds blanks and puts the brace back: (n - 1) + (size - n) + 1 =
  // size bytes for a document of n. `size` must not be below n, or the unsigned difference wraps
  // around.
  const auto padded = [&](size_t size) {
    return doc.substr(0, doc.size() - 1) + std::string(size - doc.size(), ' ') + "}";
  };
  // The closing brace is byte 2097152, the last one read. The blanks after it bring the body to
  // twice the limit, which shows that a long body is cut off there and not refused for its length.
  const http::Response within = putConfig(admin, padded(kLimit) + std::string(kLimit, ' '));
  EXPECT_EQ(within.status, 200) << within.body.substr(0, 200);
  // Here the brace lies one byte past the limit, so the parser meets the end of its input at
  // offset 2097152 with the object still open.
  const http::Response beyond = putConfig(admin, padded(kLimit + 1));
  EXPECT_EQ(beyond.status, 400);
  EXPECT_EQ(json::parse(beyond.body).value().at("error").as_string(),
            "Ungültige Konfiguration: json: incomplete JSON at offset 2097152");
}

TEST(APIConfig, FailedSaveIs500AndChangesNothing) {
  AdminSession admin;
  const config::Config before = admin.store().Get();
  // Saving opens this path for writing first; a directory in its place makes that fail whatever
  // rights the test runs with.
  const std::string blocker = admin.configPath() + ".tmp";
  std::filesystem::create_directory(blocker);
  // The new access key makes the document differ from the stored one, so a change kept in spite of
  // the failed save would show below.
  const http::Response response = putConfig(admin, document(R"({"access_key":"neu","timeout_seconds":20})"));
  std::filesystem::remove(blocker);
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, R"({"error":"open )" + blocker +
                               R"(: Is a directory"})"
                               "\n");
  EXPECT_EQ(admin.store().Get(), before);
}

TEST(APIConfig, NewUserNameEndsTheSessionThatSetIt) {
  AdminSession admin;
  // The token is attached by hand to both requests, so that the second one surely comes with the
  // session that made the change.
  const std::string token = admin.sessionToken();
  http::Request put =
      makeRequest("PUT", "/ui/api/config",
                  document(R"({"timeout_seconds":20})", "", R"({"listen":":8080","admin_username":"chef"})"));
  testing::addSession(put, token);
  // The session is still good when the PUT comes in, so the change itself is answered normally;
  // the next request is the first to be turned away.
  ASSERT_EQ(admin.send(std::move(put)).status, 200);
  http::Request next = makeRequest("GET", "/ui/api/config");
  testing::addSession(next, token);
  const http::Response response = admin.send(std::move(next));
  EXPECT_EQ(response.status, 303);
  EXPECT_EQ(response.headers.get("Location"), "/login");
}

// Password changes keep landing while configurations are replaced. Every change
// checks, under the store's lock, that the hash it finds is the one it set last:
// a replacement that carried over an older hash would have undone a change.
TEST(APIConfig, PutNeverUndoesAConcurrentPasswordChange) {
  AdminSession admin;
  const std::string body = document();
  std::atomic<bool> putsDone = false;
  // Plain integers will do: the changer alone touches both counters while it runs, and they are
  // read here after join().
  int changes = 0;
  int undone = 0;
  std::thread changer([&] {
    std::string last = admin.store().Get().Server.AdminPasswordHash;
    while (!putsDone) {
      const std::string next = "sha256$10000$change$" + std::to_string(++changes);
      const auto status = admin.store().Update([&](config::Config& cfg) {
        // For example, a PUT that copied the hash ending in $4 and stored it after $5 had been set
        // would leave $4 to be found here while `last` ends in $5.
        if (cfg.Server.AdminPasswordHash != last) ++undone;
        cfg.Server.AdminPasswordHash = next;
        return base::Status();
      });
      // After a failed update the older hash is still the stored one; moving `last` on regardless
      // would count a change as undone in the next round.
      if (status) last = next;
    }
  });
  // EXPECT rather than ASSERT: leaving the test here would destroy a thread not yet joined, which
  // ends the whole process.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(putConfig(admin, body).status, 200);
  // Has to come before join(), since the changer loops until it sees the flag.
  putsDone = true;
  changer.join();
  // Had the changer not got a turn during the PUTs, finding nothing undone would prove nothing.
  EXPECT_GT(changes, 0);
  EXPECT_EQ(undone, 0);
}

}  // namespace
}  // namespace kestrune::httpserver
