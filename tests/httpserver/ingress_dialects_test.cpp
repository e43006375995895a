// What real ntfy and Gotify senders write, end to end through the real adapters to the
// fake Divera API: priority words, ntfy's short names, encoded header text, the "auth"
// parameter, publishing on the root and multipart forms.
#include <gtest/gtest.h>

#include <string>

#include "base/base64.h"
#include "httpserver/ingress_fixture.h"

namespace kestrune::httpserver {
namespace {

using namespace ingress_testing;

// The "auth" parameter carries a whole Authorization header value in Base64, scheme word included,
// so "Bearer " is encoded together with the token.
const std::string kAuthBearer = base::base64Encode(
    "Bearer " + std::string(kNtfyToken), base::Base64Alphabet::Standard, base::Base64Padding::Padded);

// The words map to numbers as min 1, low 2, default 3, high 4, and urgent or max 5, in any letter
// case. An unknown word gives 0, the same as no priority. A plain number is passed on without
// being held to that scale, so 9 stays 9.
TEST_F(Adapters, NtfyReadsPriorityWordsWhereverItReadsAPriority) {
  // Each row gives a name, the method, the target, headers, the body and what Divera must see,
  // then the tags and extras of the reply where there are some. kNtfy already opens the query, so
  // further parameters are joined with "&". Where the priority is a body member, the map keeps the
  // word as sent ("high") while the separate number is 4.
  const DeliveryCase cases[] = {
      {"header word",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Priority", "urgent"}},
       "F",
       {"ntfy|alarm|", "F|5|map[]", ""}},
      {"x- header in capitals",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"X-Priority", "HIGH"}},
       "F",
       {"ntfy|alarm|", "F|4|map[]", ""}},
      {"short header p",
       "PUT",
       "/in/ntfy/alarm" + kNtfy,
       {{"p", "min"}},
       "F",
       {"ntfy|alarm|", "F|1|map[]", ""}},
      {"header prio",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"prio", "Default"}},
       "F",
       {"ntfy|alarm|", "F|3|map[]", ""}},
      {"query priority word",
       "POST",
       "/ntfy/alarm" + kNtfy + "&priority=low",
       {},
       "F",
       {"ntfy|alarm|", "F|2|map[]", ""}},
      {"query p", "POST", "/ntfy/alarm" + kNtfy + "&p=max", {}, "F", {"ntfy|alarm|", "F|5|map[]", ""}},
      {"an unknown word is no priority",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Priority", "loud"}},
       "F",
       {"ntfy|alarm|", "F|0|map[]", ""}},
      {"numbers as before",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Priority", "9"}},
       "F",
       {"ntfy|alarm|", "F|9|map[]", ""}},
      {"topic body member",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {},
       R"({"priority":"high"})",
       {"ntfy|alarm|", "|4|map[priority:high]", ""}},
      {"json publishing member",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm","priority":"Urgent"})",
       {"ntfy|alarm|", "|5|map[priority:Urgent topic:alarm]", ""}},
      {"trigger query",
       "GET",
       "/ntfy/alarm/trigger" + kNtfy + "&prio=high",
       {},
       "",
       {"ntfy|alarm|", "triggered|4|map[query:map[prio:[high] token:[" + std::string(kNtfyToken) + "]]]",
        ""}},
  };
  check(cases);
}

// Several names stand for one field, so these rows fix which one wins: a plain header over its X-
// form even when the X- form comes first, a header over the query, and a message header over the
// body, whose text is then dropped.
TEST_F(Adapters, NtfyReadsItsHeaderAndQueryAliases) {
  // A tag list is split at commas and blank entries go, so "fire, ,smoke" gives two tags. In JSON
  // publishing the object's own title "T" beats the header's "H", and headers only fill in what
  // the object lacks; what they fill in does not show up in the map. A JSON tags list passes on
  // only its non-empty texts, though the map still prints the list as sent, with two spaces around
  // the empty one.
  const DeliveryCase cases[] = {
      {"short header names",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"t", "T"}, {"m", "M"}, {"ta", "fire, ,smoke"}},
       "",
       {"ntfy|alarm|T", "M|0|map[]", ""},
       {"fire", "smoke"}},
      {"long header names",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"X-Title", "T"}, {"X-Message", "M"}, {"X-Tags", "a"}, {"Tags", "b"}},
       "",
       {"ntfy|alarm|T", "M|0|map[]", ""},
       {"b"}},
      {"ti and tag",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"ti", "T"}, {"tag", "x"}},
       "body",
       {"ntfy|alarm|T", "body|0|map[]", ""},
       {"x"}},
      {"a message header wins over the body",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Message", "M"}},
       "body",
       {"ntfy|alarm|", "M|0|map[]", ""}},
      {"query on topic publishing",
       "POST",
       "/ntfy/alarm" + kNtfy + "&title=Brand&priority=high&tags=a,b",
       {},
       "Halle",
       {"ntfy|alarm|Brand", "Halle|4|map[]", ""},
       {"a", "b"}},
      {"short query names",
       "POST",
       "/in/ntfy/alarm" + kNtfy + "&t=T&m=M&ta=x",
       {},
       "",
       {"ntfy|alarm|T", "M|0|map[]", ""},
       {"x"}},
      {"headers beat the query",
       "POST",
       "/ntfy/alarm" + kNtfy + "&title=Q",
       {{"Title", "H"}},
       "x",
       {"ntfy|alarm|H", "x|0|map[]", ""}},
      {"json publishing takes what the object lacks from the headers",
       "POST",
       "/ntfy" + kNtfy,
       {{"X-Priority", "high"}, {"X-Tags", "a,b"}, {"Title", "H"}},
       R"({"topic":"alarm","title":"T","message":"M"})",
       {"ntfy|alarm|T", "M|4|map[message:M title:T topic:alarm]", ""},
       {"a", "b"}},
      {"json tags list, non-texts passed over",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm","tags":["a",1,"","b"]})",
       {"ntfy|alarm|", "|0|map[tags:[a 1  b] topic:alarm]", ""},
       {"a", "b"}},
      {"trigger with header and query names",
       "GET",
       "/ntfy/alarm/send" + kNtfy + "&t=T&ta=q",
       {{"X-Message", "M"}},
       "",
       {"ntfy|alarm|T", "M|0|map[query:map[t:[T] ta:[q] token:[" + std::string(kNtfyToken) + "]]]", ""},
       {"q"}},
  };
  check(cases);
}

// Headers may carry text beyond ASCII as encoded words or as bare bytes, and both must reach
// Divera as UTF-8. What cannot be decoded is delivered as written instead of being refused.
TEST_F(Adapters, NtfyDecodesEncodedHeaderText) {
  // In the Q form "=DC" is the Latin-1 byte for "Ü" and an underscore is a space. The space
  // between two adjacent encoded words is dropped, giving "Dachstuhl", while spaces next to
  // ordinary text stay. The bare byte \xDC followed by "b" is not valid UTF-8 and is read as
  // Latin-1; its literal is split in two because "b" would otherwise count as another hex digit of
  // the escape.
  const DeliveryCase cases[] = {
      {"utf-8 base64 word",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "=?UTF-8?B?w5xidW5n?="}},
       "x",
       {"ntfy|alarm|Übung", "x|0|map[]", ""}},
      {"latin-1 q word with underscores",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "=?iso-8859-1?q?=DCbung_Halle?="}},
       "x",
       {"ntfy|alarm|Übung Halle", "x|0|map[]", ""}},
      {"bare latin-1 bytes, as the npm client sends them",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"X-Title",
         "\xDC"
         "bung"}},
       "x",
       {"ntfy|alarm|Übung", "x|0|map[]", ""}},
      {"utf-8 stays as it is",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "Übung"}},
       "x",
       {"ntfy|alarm|Übung", "x|0|map[]", ""}},
      {"adjacent words join, text around stays",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "B3: =?UTF-8?Q?Dach?= =?UTF-8?Q?stuhl?= brennt"}},
       "x",
       {"ntfy|alarm|B3: Dachstuhl brennt", "x|0|map[]", ""}},
      {"unknown charset kept as written",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Title", "=?KOI8-R?B?8NLJ?="}},
       "x",
       {"ntfy|alarm|=?KOI8-R?B?8NLJ?=", "x|0|map[]", ""}},
      {"encoded message and tags",
       "POST",
       "/ntfy/alarm" + kNtfy,
       {{"Message", "=?UTF-8?B?R2Vmw6RociE=?="}, {"Tags", "=?UTF-8?Q?L=C3=B6schzug?=,b"}},
       "",
       {"ntfy|alarm|", "Gefähr!|0|map[]", ""},
       {"Löschzug", "b"}},
  };
  check(cases);
}

TEST_F(Adapters, NtfyTakesTheTokenFromTheAuthParameter) {
  // There are two layers of Base64. The inner one is what a Basic header holds, an empty user
  // name, a colon and the token as password; the outer one wraps the whole header value for the
  // query, here in the URL alphabet without padding.
  const std::string basicURLSafe = base::base64Encode(
      "Basic " + base::base64Encode(":" + std::string(kNtfyToken), base::Base64Alphabet::Standard,
                                    base::Base64Padding::Padded),
      base::Base64Alphabet::URL, base::Base64Padding::None);
  // Both alphabets are accepted, with padding or without. On a trigger the parameter shows up in
  // the query map still encoded.
  const DeliveryCase cases[] = {
      {"bearer, standard and padded",
       "POST",
       "/ntfy/alarm?auth=" + kAuthBearer,
       {},
       "x",
       {"ntfy|alarm|", "x|0|map[]", ""}},
      {"basic, url-safe without padding",
       "GET",
       "/ntfy/alarm/trigger?auth=" + basicURLSafe,
       {},
       "",
       {"ntfy|alarm|", "triggered|0|map[query:map[auth:[" + basicURLSafe + "]]]", ""}},
  };
  check(cases);
  const std::string wrong =
      base::base64Encode("Bearer wrong", base::Base64Alphabet::Standard, base::Base64Padding::Padded);
  // The first value decodes properly but names a wrong token. The second becomes "not-base64!"
  // once the query is unescaped, and "!" belongs to neither alphabet. An undecodable value is
  // answered like a wrong token, with 401 and not 400.
  for (const std::string& auth : {wrong, std::string("not-base64%21")}) {
    SCOPED_TRACE(auth);
    const testing::Reply reply = send("POST", "/ntfy/alarm?auth=" + auth, "x");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.body, "{\"error\":\"unauthorized\"}\n");
  }
  // Checked once after the loop, so it covers both refused calls.
  EXPECT_TRUE(nothingSent());
}

// Publishing on "/" takes its topic from the JSON body, as the path has no room for one. The same
// path also serves browsers, so the method decides between publishing and the redirect.
TEST_F(Adapters, NtfyPublishesJSONOnTheRoot) {
  const DeliveryCase cases[] = {
      {"post",
       "POST",
       "/?auth=" + kAuthBearer,
       {},
       R"({"topic":"alarm","title":"T","message":"M","tags":["x"]})",
       {"ntfy|alarm|T", "M|0|map[message:M tags:[x] title:T topic:alarm]", ""},
       {"x"}},
      {"put",
       "PUT",
       "/" + kNtfy,
       {},
       R"({"topic":"info","message":"M","priority":2})",
       {"ntfy|info|", "M|2|map[message:M priority:2 topic:info]", ""}},
  };
  check(cases);
  // A GET carries nothing to publish and needs no token: it is sent on to the admin pages.
  const testing::Reply page = send("GET", "/");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.headers.get("Location"), "/ui/");
}

// A multipart/form-data body from `parts` ("name", "value" or, with a file name, a file).
struct Part {
  std::string name;
  std::string value;
  // Left empty, the part is an ordinary field. The default lets a table row write just a name and
  // a value.
  std::string filename{};
};

// Builds the body by hand so that line ends and boundary can be varied. The boundary must be the
// one named in the request's content type; the default fits kMultipartType. Neither names nor
// values are escaped or checked, so a value containing a line that equals the delimiter would
// split the part.
std::string multipart(const std::vector<Part>& parts, std::string_view eol = "\r\n",
                      std::string_view boundary = "xYzZY") {
  std::string body;
  for (const Part& part : parts) {
    body += "--" + std::string(boundary) + std::string(eol);
    body += "Content-Disposition: form-data; name=\"" + part.name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += std::string(eol);
    if (!part.filename.empty()) body += "Content-Type: application/octet-stream" + std::string(eol);
    // The first line end closes the header with an empty line. The one after the value belongs to
    // the next delimiter and is not part of the content, so a value of "1" is read back as "1".
    body += std::string(eol) + part.value + std::string(eol);
  }
  // Two more dashes after the boundary mark the end of the form, and without them the body counts
  // as cut off.
  return body + "--" + std::string(boundary) + "--" + std::string(eol);
}

// The boundary here has to stay equal to the default one in multipart.
const std::pair<std::string, std::string> kMultipartType{"Content-Type",
                                                         "multipart/form-data; boundary=xYzZY"};

TEST_F(Adapters, GotifyAndWebhookReadMultipartForms) {
  // Gotify's key travels in a header here, so the target needs no query and the body holds nothing
  // but the form's fields.
  const Headers key = {{"X-Gotify-Key", std::string(kGotifyToken)}, kMultipartType};
  // A delimiter must fill its line: "a --xYzZY b" does not start with it and "--xYzZYc" goes on
  // after it, so both stay content. Of a repeated field the first value counts, so "text" is T1. A
  // file's content is not passed on; only the names of the file parts are, as a list under
  // "_files". A form with nothing but a file is still delivered, with an empty message.
  const DeliveryCase cases[] = {
      {"gotify fields as curl -F sends them",
       "POST",
       "/message",
       key,
       multipart({{"title", "Brand"}, {"message", "Halle 1"}, {"priority", "5"}}),
       {"gotify|default|Brand", "Halle 1|5|map[message:Halle 1 priority:5 title:Brand]", ""}},
      {"bare line feeds",
       "POST",
       "/message",
       key,
       multipart({{"message", "M"}, {"channel", "alarm"}}, "\n"),
       {"gotify|alarm|", "M|0|map[channel:alarm message:M]", ""}},
      {"the boundary inside a line is content",
       "POST",
       "/message",
       key,
       multipart({{"message", "a --xYzZY b\r\n--xYzZYc"}}),
       {"gotify|default|", "a --xYzZY b\r\n--xYzZYc|0|map[message:a --xYzZY b\r\n--xYzZYc]", ""}},
      {"first value of a repeated field, file parts only named",
       "POST",
       "/in/webhook/alarm" + kHook,
       {kMultipartType},
       multipart({{"text", "T1"}, {"text", "T2"}, {"photo", "\x89PNG", "p.png"}, {"address", "Hauptstr. 1"}}),
       {"webhook|alarm|", "T1|0|map[_files:[photo] address:Hauptstr. 1 text:T1]", "Hauptstr. 1"}},
      {"only a file part",
       "POST",
       "/message",
       key,
       multipart({{"file", "data", "f.txt"}}),
       {"gotify|default|", "|0|map[_files:[file]]", ""}},
  };
  check(cases);
}

// Each malformed form must be refused as a whole, with an error that names the cause, and must not
// lead to a delivery of the parts that could be read.
TEST_F(IngressTest, RefusesMalformedMultipartForms) {
  const std::string gotify = "/message?token=" + std::string(kGotifyToken);
  // A well-formed body from which the broken ones are cut. The first row sends it whole, so there
  // the content type is the only thing at fault.
  const std::string complete = multipart({{"message", "M"}});
  // The cut in the middle ends right after the value "M", so the part itself is complete and only
  // the closing delimiter is missing. The cut at 20 bytes keeps the 9 bytes of the first delimiter
  // line and then "Content-Dis", which is inside the header. In the last row the value alone fills
  // the 1048576 bytes, so the lines around it push the body over the limit, and the error names
  // the limit and not a missing end.
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
    std::string error;
  } cases[] = {
      {"no boundary", "multipart/form-data", complete, "multipart: missing boundary"},
      {"cut in the middle", kMultipartType.second, complete.substr(0, complete.find("\r\n--xYzZY--")),
       "multipart: body ends before the closing boundary"},
      {"cut in a part's header", kMultipartType.second, complete.substr(0, 20),
       "multipart: body ends inside the header of part 1"},
      {"a part without a name", kMultipartType.second,
       "--xYzZY\r\nContent-Disposition: form-data\r\n\r\nM\r\n--xYzZY--\r\n",
       "multipart: part 1 has no name"},
      {"beyond the body limit", kMultipartType.second, multipart({{"message", std::string(1 << 20, 'x')}}),
       "multipart: body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gotify and the webhook must give the same status and the same words, so each broken body
    // goes to both.
    for (const std::string& target : {gotify, "/in/webhook/alarm?token=" + std::string(kWebhookToken)}) {
      const testing::Reply reply = send("POST", target, c.body, {{"Content-Type", c.contentType}});
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, "{\"error\":\"" + c.error + "\"}\n");
    }
  }
  // This covers all ten requests, five bodies to two targets each.
  EXPECT_TRUE(nothingSent());
}

// An integer type has no negative zero, so a number -0 stored as one would print as 0. These rows
// show the sign surviving at the top level, inside a list and inside nested extras.
TEST_F(Adapters, NegativeZeroReachesTemplatesAsSent) {
  // Both -0 and -0.0 print as "-0" in the map. In the Gotify row the empty braces stand for no
  // tags, so that the extras expected in the reply can follow; the sign has to survive there as
  // well.
  const DeliveryCase cases[] = {
      {"webhook",
       "POST",
       "/in/webhook/alarm" + kHook,
       {},
       R"({"message":"x","a":-0,"b":-0.0,"c":[-0]})",
       {"webhook|alarm|", "x|0|map[a:-0 b:-0 c:[-0] message:x]", ""}},
      {"ntfy json",
       "POST",
       "/ntfy" + kNtfy,
       {},
       R"({"topic":"alarm","n":-0})",
       {"ntfy|alarm|", "|0|map[n:-0 topic:alarm]", ""}},
      {"gotify extras",
       "POST",
       "/message" + kGotify,
       {},
       R"({"message":"x","extras":{"n":-0}})",
       {"gotify|default|", "x|0|map[extras:map[n:-0] message:x]", ""},
       {},
       R"({"n":-0})"},
  };
  check(cases);
}

}  // namespace
}  // namespace kestrune::httpserver
