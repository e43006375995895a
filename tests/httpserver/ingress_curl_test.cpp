// The ingress adapters driven by curl the way ntfy's and Gotify's users call
// them, against the in-process server on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpserver/ingress_fixture.h"
#include "support/curl.h"

namespace kestrune::httpserver {
namespace {

using namespace ingress_testing;

using testing::CurlRun;

// Runs curl with `args`, which must say nothing on its standard error.
CurlRun curl(std::vector<std::string> args) {
  CurlRun run = testing::curl(std::move(args));
  // This check does not stop the test, so the caller still gets the run and can report its output
  // as well.
  EXPECT_EQ(run.err, "");
  return run;
}

// Adds curl to the ingress fixture: url points at the fixture's running service, and delivered
// checks both ends of a call, what Divera received and what curl was told.
class Curl : public IngressTest {
 protected:
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(service.port()) + std::string(path);
  }

  // Runs curl and expects a delivery through the probe mapping, with `tags` and `extras`
  // in the reply's message object.
  Seen delivered(std::vector<std::string> args, const std::vector<std::string>& tags = {},
                 std::string_view extras = "{}") {
    const CurlRun run = curl(std::move(args));
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    // Read only after curl has finished, when the reply is in and the delivery has been made.
    const Seen seen = lastSeen();
    // The output is the reply's body, a line feed and the status. The split is at the last line
    // feed because the body may end with one of its own.
    const std::string body = run.out.substr(0, run.out.rfind('\n'));
    // The expected text is built from what Divera saw and compared as a whole, so a status other
    // than 200 fails here too.
    EXPECT_EQ(run.out, deliveredBody(seen, body, tags, extras) + "\n200");
    return seen;
  }
};

TEST_F(Curl, PublishesLikeNtfyClients) {
  const std::string token(kNtfyToken);
  // The first text of Seen joins source, topic and title, the second joins message, priority and
  // the decoded members, and the third is the address. A plain text body has no members, hence
  // "map[]".
  EXPECT_EQ(delivered({"-H", "Title: Dachstuhlbrand", "-H", "Priority: 4", "-H",
                       "Authorization: Bearer " + token, "-d", "Brand in Halle 1", url("/ntfy/alarm")}),
            (Seen{"ntfy|alarm|Dachstuhlbrand", "Brand in Halle 1|4|map[]", ""}));
  // An access token as the password with an empty user name, as ntfy's docs show it.
  EXPECT_EQ(
      delivered({"-u", ":" + token, "-H", "X-Priority: 5", "-d", "Wasser im Keller", url("/in/ntfy/info")}),
      (Seen{"ntfy|info|", "Wasser im Keller|5|map[]", ""}));
  // PUT with a file body, as "curl -T" sends it.
  EXPECT_EQ(delivered({"-T", "/dev/null", "-H", "Title: Leer", url("/ntfy/alarm?token=" + token)}),
            (Seen{"ntfy|alarm|Leer", "|0|map[]", ""}));
  // The path names no topic, so it comes from the object's "topic" member. With -d curl labels the
  // body as a form, but the opening brace makes it JSON all the same.
  EXPECT_EQ(
      delivered(
          {"-H", "Authorization: Bearer " + token, "-d",
           R"({"topic":"alarm","message":"Rauch","title":"B3","priority":4,"tags":["fire"]})", url("/ntfy")},
          {"fire"}),
      (Seen{"ntfy|alarm|B3", "Rauch|4|map[message:Rauch priority:4 tags:[fire] title:B3 topic:alarm]", ""}));
  // A trigger without a message delivers the word "triggered". Its only member is "query", which
  // lists the parameters as received, the token among them.
  EXPECT_EQ(delivered({url("/ntfy/alarm/trigger?token=" + token)}),
            (Seen{"ntfy|alarm|", "triggered|0|map[query:map[token:[" + token + "]]]", ""}));
  // With -G curl moves the data into the query of a GET. The URL encoding keeps the "&" in the
  // title from starting a new parameter.
  EXPECT_EQ(
      delivered({"-G", "--data-urlencode", "message=Übung heute", "--data-urlencode", "title=Info & Termin",
                 "-d", "priority=2", "-d", "token=" + token, url("/ntfy/alarm/publish")}),
      (Seen{"ntfy|alarm|Info & Termin",
            "Übung heute|2|map[query:map[message:[Übung heute] priority:[2] title:[Info & Termin] token:[" +
                token + "]]]",
            ""}));
}

TEST_F(Curl, PushesLikeGotifyClients) {
  const std::string token(kGotifyToken);
  // No channel is sent, so "default" takes its place. The priority arrives as the form text "5"
  // and is still read as a number.
  EXPECT_EQ(
      delivered({"-d", "title=Einsatz", "-d", "message=B3 Halle", "-d", "priority=5",
                 url("/message?token=" + token)}),
      (Seen{"gotify|default|Einsatz", "B3 Halle|5|map[message:B3 Halle priority:5 title:Einsatz]", ""}));
  // The extras object has to appear twice: among the members given to the mapping and in the
  // message object of the reply.
  EXPECT_EQ(delivered({"-H", "X-Gotify-Key: " + token, "-H", "Content-Type: application/json", "-d",
                       R"({"message":"Test","title":"T","priority":8,"extras":{"a":1}})",
                       url("/in/gotify/message")},
                      {}, R"({"a":1})"),
            (Seen{"gotify|default|T", "Test|8|map[extras:map[a:1] message:Test priority:8 title:T]", ""}));
  // With an empty body the fields come from the query, where the plus in "Nur+Query" is a space.
  // The token is left out of the members, unlike in ntfy's trigger query.
  EXPECT_EQ(
      delivered({"-X", "POST", url("/message?token=" + token + "&title=Nur+Query&message=M&priority=1")}),
      (Seen{"gotify|default|Nur Query", "M|1|map[message:M priority:1 title:Nur Query]", ""}));
}

// The calls of ntfy's and Gotify's own documentation: header words and encoded titles,
// and Gotify's multipart form from -F.
TEST_F(Curl, SendsAsTheClientsDocumentationShowsIt) {
  const std::string ntfy(kNtfyToken);
  // The word "urgent" arrives as priority 5, and the one Tags header is split at its comma into
  // two tags in the reply.
  EXPECT_EQ(delivered({"-H", "Priority: urgent", "-H", "Tags: warning,skull", "-H",
                       "Authorization: Bearer " + ntfy, "-d", "Zugriff auf den Server", url("/ntfy/alarm")},
                      {"warning", "skull"}),
            (Seen{"ntfy|alarm|", "Zugriff auf den Server|5|map[]", ""}));
  // The title is a Base64 encoded word that reads "Übung Halle 1", and the short header p carries
  // the priority, where "high" means 4.
  EXPECT_EQ(delivered({"-H", "Title: =?UTF-8?B?w5xidW5nIEhhbGxlIDE=?=", "-H", "p: high", "-d", "Probealarm",
                       url("/ntfy/alarm?token=" + ntfy)}),
            (Seen{"ntfy|alarm|Übung Halle 1", "Probealarm|4|map[]", ""}));
  // With -F curl sends multipart/form-data under a boundary of its own choosing, and the result
  // must equal that of the plain form with the same fields.
  EXPECT_EQ(
      delivered({"-F", "title=Einsatz", "-F", "message=B3 Halle", "-F", "priority=5",
                 url("/message?token=" + std::string(kGotifyToken))}),
      (Seen{"gotify|default|Einsatz", "B3 Halle|5|map[message:B3 Halle priority:5 title:Einsatz]", ""}));
}

TEST_F(Curl, PostsWebhookForms) {
  // For a webhook "subject" serves as the title, "text" as the message and "location" as the
  // address. No priority is sent, so it is 0.
  EXPECT_EQ(delivered({"-d", "subject=Brand", "--data-urlencode", "location=Hauptstraße 1", "-d",
                       "text=Rauch", url("/in/webhook/leitstelle?token=" + std::string(kWebhookToken))}),
            (Seen{"webhook|leitstelle|Brand", "Rauch|0|map[location:Hauptstraße 1 subject:Brand text:Rauch]",
                  "Hauptstraße 1"}));
  const CurlRun refused = curl({"-d", "x", url("/in/webhook/leitstelle?token=wrong")});
  // The first line feed ends the JSON body, the second is the one curl's output has before the
  // status.
  EXPECT_EQ(refused.out, "{\"error\":\"unauthorized\"}\n\n401");
  EXPECT_TRUE(nothingSent());
}

}  // namespace
}  // namespace kestrune::httpserver
