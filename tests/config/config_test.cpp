/*
 * Pins down the life of a configuration document: Default creates one, readConfig and writeConfig
 * turn it from and into JSON, normalize fills gaps and Validate judges the result. Reading leaves
 * missing members absent, normalize gives them values, and Validate reports the first problem
 * without changing anything. The tests therefore compare whole Config values and exact texts, so a
 * new member or a reordered check shows up here. A predictable random source makes the session
 * secret repeatable.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config_json.h"
#include "config/fixtures.h"

namespace kestrune::config {
namespace {

using testing::goldenDefault;
using testing::kFirstSecret;
using testing::TestRandom;

// Sets just the three members Validate insists on. Enabled stays false, so the failing cases below
// also show that disabled mappings are checked.
Mapping validMapping(std::string id) {
  Mapping m;
  m.ID = std::move(id);
  m.Source = "any";
  m.Target = "news";
  return m;
}

// A new TestRandom for each call gives each configuration the same session secret, so results
// don't depend on the order of the tests.
Config validConfig(std::vector<Mapping> mappings) {
  TestRandom random;
  Config cfg = *Default(random);
  cfg.Mappings = std::move(mappings);
  return cfg;
}

TEST(Config, DefaultDocumentHasTheStoredBytes) {
  TestRandom random;
  const auto cfg = Default(random);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string golden = goldenDefault();
  // A file that can't be opened yields an empty text; stopping here tells that apart from a real
  // difference in the bytes.
  ASSERT_FALSE(golden.empty());
  // writeConfig ends without a line break, but the stored file has one.
  EXPECT_EQ(writeConfig(*cfg) + "\n", golden);
  EXPECT_TRUE(Validate(*cfg));

  // Reading the stored text must give back the same value, so nothing is lost in either direction.
  const auto back = readConfig(golden);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *cfg);
}

TEST(Config, RandomSecret) {
  const auto a = randomSecret();
  const auto b = randomSecret();
  ASSERT_TRUE(a && b);
  // 32 random bytes are 256 bits; at 6 bits a character that takes 42.7, so 43 characters without
  // padding.
  EXPECT_EQ(a->size(), 43u);
  // Letters, digits, minus and underscore are the URL-safe Base64 alphabet; a padding "=" would
  // fail here too.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*a, *b);

  // This source counts up from 0, so the first secret drawn from it is known in advance.
  TestRandom random;
  EXPECT_EQ(randomSecret(random), kFirstSecret);
  // A failing source must surface as an error, both directly and through Default, which needs a
  // secret; no weak or empty secret may come out instead.
  random.failing = true;
  EXPECT_FALSE(randomSecret(random));
  EXPECT_FALSE(Default(random));
}

TEST(Config, NormalizeFillsEmptySettings) {
  TestRandom random;
  Config cfg;
  // Starts from a wholly empty Config, so each expectation below is either a default that
  // normalize supplies or a gap it leaves on purpose.
  ASSERT_TRUE(normalize(cfg, random));
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_EQ(cfg.Server.Listen, ":8080");
  EXPECT_EQ(cfg.Server.AdminUsername, "admin");
  EXPECT_EQ(cfg.Server.SessionSecret, kFirstSecret);
  // An empty password hash is left empty: unlike the secret, it is not made up.
  EXPECT_EQ(cfg.Server.AdminPasswordHash, "");
  EXPECT_EQ(cfg.Server.TimeZone, "") << "a document without a zone keeps the machine's";
  EXPECT_EQ(cfg.Divera.BaseURL, defaultBaseURL());
  EXPECT_EQ(cfg.Divera.TimeoutS, 15);
  EXPECT_FALSE(cfg.Divera.DryRun);
  // An absent optional never equals an empty map, so these three checks show that the token
  // members are now present and empty.
  EXPECT_EQ(cfg.Ingress.NtfyTokens, TokenMap{});
  EXPECT_EQ(cfg.Ingress.WebhookTokens, TokenMap{});
  EXPECT_EQ(cfg.Ingress.GotifyTokens, std::vector<std::string>{});
  // Absent mappings stay absent, in contrast to the token members above.
  EXPECT_FALSE(cfg.Mappings.has_value());

  Config set;
  set.Version = 2;
  // Blank texts count as set here, although Validate refuses a blank listen address or user name.
  set.Server = {.Listen = " ", .AdminUsername = "\t", .AdminPasswordHash = "h", .SessionSecret = "s"};
  // A negative time-out is replaced just like 0, so -4 becomes 15; the other members keep their
  // values.
  set.Divera = {.BaseURL = "u", .AccessKey = "k", .UCR = 9, .TimeoutS = -4, .DryRun = true};
  set.Ingress.NtfyTokens = TokenMap{{"*", "t"}};
  // An empty list is present and has to stay distinct from an absent one.
  set.Mappings = std::vector<Mapping>{};
  // The copy is taken before normalize runs, so the lines below spell out the only permitted
  // changes.
  Config want = set;
  want.Divera.TimeoutS = 15;
  want.Ingress.WebhookTokens.emplace();
  want.Ingress.GotifyTokens.emplace();
  ASSERT_TRUE(normalize(set, random));
  EXPECT_EQ(set, want);  // white space is not empty; only the time-out and the absent tokens change
}

TEST(Config, NormalizeChangesNothingWhenRandomFails) {
  TestRandom random;
  random.failing = true;
  Config cfg;
  EXPECT_FALSE(normalize(cfg, random));
  // Comparing with an untouched Config shows that a failure leaves no half-filled defaults behind:
  // the caller gets either the complete result or the document as it was.
  EXPECT_EQ(cfg, Config{});
  // With a secret already set, the failing source is not needed and the other defaults can be
  // filled in.
  cfg.Server.SessionSecret = "kept";
  EXPECT_TRUE(normalize(cfg, random)) << "no secret needed, no random drawn";
}

TEST(Config, Validate) {
  struct Case {
    const char* name;
    // Applied to a fresh valid configuration, so the error comes from this change alone.
    std::function<void(Config&)> change;
    std::string error;  // empty: valid
  };
  // Turns a change to one mapping into a change to a Config. The inner lambda captures the change
  // by value because it is called later, from the table, when the argument is gone.
  const auto mapping = [](auto change) {
    return [change](Config& c) {
      // The id "m" is what the expected messages quote; template errors also carry it as the
      // template's name, as in "template: m:1:".
      Mapping m = validMapping("m");
      change(m);
      c.Mappings = std::vector<Mapping>{m};
    };
  };
  const Case cases[] = {
      {"default document", [](Config&) {}, ""},
      {"absent mappings", [](Config& c) { c.Mappings.reset(); }, ""},
      {"empty mappings", [](Config& c) { c.Mappings.emplace(); }, ""},
      {"listen blank", [](Config& c) { c.Server.Listen = " \t"; }, "server.listen darf nicht leer sein"},
      {"listen Unicode blank", [](Config& c) { c.Server.Listen = "\u3000"; },
       "server.listen darf nicht leer sein"},
      {"listen checked before user",
       [](Config& c) {
         // With both members empty only the first error is reported, which fixes the order of the
         // checks.
         c.Server.Listen = "";
         c.Server.AdminUsername = "";
       },
       "server.listen darf nicht leer sein"},
      {"user blank", [](Config& c) { c.Server.AdminUsername = "\n"; },
       "server.admin_username darf nicht leer sein"},
      {"zone of the machine", [](Config& c) { c.Server.TimeZone = ""; }, ""},
      {"zone by IANA name", [](Config& c) { c.Server.TimeZone = "America/St_Johns"; }, ""},
      {"zone UTC", [](Config& c) { c.Server.TimeZone = "UTC"; }, ""},
      {"zone unknown", [](Config& c) { c.Server.TimeZone = "Mars/Olympus"; },
       R"(server.time_zone: unbekannte Zeitzone "Mars/Olympus")"},
      // Names are spelled as the zone database spells them; nothing outside it is read.
      {"zone in other letter case", [](Config& c) { c.Server.TimeZone = "europe/berlin"; },
       R"(server.time_zone: unbekannte Zeitzone "europe/berlin")"},
      {"zone as a path", [](Config& c) { c.Server.TimeZone = "../../etc/passwd"; },
       R"(server.time_zone: unbekannte Zeitzone "../../etc/passwd")"},
      {"trusted proxies",
       [](Config& c) {
         // Single addresses and CIDR ranges may be mixed, in IPv4 and IPv6.
         c.Server.TrustedProxies = {"127.0.0.1", "10.0.0.0/8", "fd00::/8"};
       },
       ""},
      {"trusted proxy not an address",
       [](Config& c) {
         // The message quotes the entry at fault, not the first one in the list.
         c.Server.TrustedProxies = {"10.0.0.0/8", "proxy.lan"};
       },
       R"(server.trusted_proxies: "proxy.lan" ist weder eine IP-Adresse noch ein CIDR-Bereich)"},
      {"trusted proxy prefix too long", [](Config& c) { c.Server.TrustedProxies = {"10.0.0.0/33"}; },
       R"(server.trusted_proxies: "10.0.0.0/33" ist weder eine IP-Adresse noch ein CIDR-Bereich)"},
      {"TLS files both set",
       [](Config& c) {
         c.Server.TLSCertFile = "/etc/kestrune/cert.pem";
         c.Server.TLSKeyFile = "/etc/kestrune/key.pem";
       },
       ""},
      {"TLS certificate without key", [](Config& c) { c.Server.TLSCertFile = "/etc/kestrune/cert.pem"; },
       "server.tls_cert_file und server.tls_key_file müssen beide gesetzt oder beide leer sein"},
      {"TLS key without certificate (a blank certificate counts as none)",
       [](Config& c) {
         c.Server.TLSCertFile = "  ";
         c.Server.TLSKeyFile = "/etc/kestrune/key.pem";
       },
       "server.tls_cert_file und server.tls_key_file müssen beide gesetzt oder beide leer sein"},
      {"base URL https", [](Config& c) { c.Divera.BaseURL = "https://app.divera247.com"; }, ""},
      {"base URL http with port and path",
       [](Config& c) { c.Divera.BaseURL = "http://127.0.0.1:8081/divera"; }, ""},
      {"base URL empty, filled in later", [](Config& c) { c.Divera.BaseURL = ""; }, ""},
      {"base URL file", [](Config& c) { c.Divera.BaseURL = "file:///etc/passwd"; },
       R"(divera.base_url muss eine http://- oder https://-Adresse mit Host sein, nicht "file:///etc/passwd")"},
      {"base URL gopher", [](Config& c) { c.Divera.BaseURL = "gopher://example.org"; },
       R"(divera.base_url muss eine http://- oder https://-Adresse mit Host sein, nicht "gopher://example.org")"},
      {"base URL without host", [](Config& c) { c.Divera.BaseURL = "https:///api"; },
       R"(divera.base_url muss eine http://- oder https://-Adresse mit Host sein, nicht "https:///api")"},
      {"base URL relative", [](Config& c) { c.Divera.BaseURL = "app.divera247.com"; },
       R"(divera.base_url muss eine http://- oder https://-Adresse mit Host sein, nicht "app.divera247.com")"},
      {"time-out 0", [](Config& c) { c.Divera.TimeoutS = 0; },
       "divera.timeout_seconds muss zwischen 1 und 300 liegen"},
      {"time-out 301", [](Config& c) { c.Divera.TimeoutS = 301; },
       "divera.timeout_seconds muss zwischen 1 und 300 liegen"},
      {"time-out 1", [](Config& c) { c.Divera.TimeoutS = 1; }, ""},
      {"time-out 300", [](Config& c) { c.Divera.TimeoutS = 300; }, ""},
      {"id of blanks", mapping([](Mapping& m) { m.ID = "  "; }), "mapping 1: id fehlt"},
      {"second id missing",
       [](Config& c) {
         // A mapping without an id can't be named, so the message gives its position, counted from
         // 1.
         c.Mappings = std::vector<Mapping>{validMapping("a"), validMapping("")};
       },
       "mapping 2: id fehlt"},
      {"ids compared untrimmed",
       [](Config& c) {
         // Trimming only decides whether an id is missing; "a" and "a " are two different ids.
         c.Mappings = std::vector<Mapping>{validMapping("a"), validMapping("a ")};
       },
       ""},
      {"id repeated",
       [](Config& c) {
         // The repeat is found even with another mapping in between.
         c.Mappings = std::vector<Mapping>{validMapping("a"), validMapping("b"), validMapping("a")};
       },
       R"(mapping id "a" ist doppelt)"},
      {"source any", mapping([](Mapping& m) { m.Source = ""; }), ""},
      {"source words", mapping([](Mapping& m) { m.Source = "webhook"; }), ""},
      {"source with capitals", mapping([](Mapping& m) { m.Source = "Ntfy"; }),
       R"(mapping "m": unbekannte quelle "Ntfy")"},
      {"target with capitals", mapping([](Mapping& m) { m.Target = "TERMIN"; }), ""},
      {"target Alarm", mapping([](Mapping& m) { m.Target = "Alarm"; }), ""},
      {"target unknown", mapping([](Mapping& m) { m.Target = "Foo"; }),
       R"(mapping "m": unbekanntes ziel "Foo")"},
      {"target empty", mapping([](Mapping& m) { m.Target = ""; }), R"(mapping "m": unbekanntes ziel "")"},
      {"id quoted with escapes", mapping([](Mapping& m) {
         // A quote and a line break in the id must come out escaped, so that the message stays on
         // one line and its quoting stays readable.
         m.ID = "a\"b\n";
         m.Target = "x";
       }),
       R"(mapping "a\"b\n": unbekanntes ziel "x")"},
      {"regular expressions in RE2 syntax", mapping([](Mapping& m) {
         // Uses syntax that not all regular expression engines know, such as \pL for letters and
         // \z for the end of the text.
         m.ChannelRegex = R"(^\d+(?i:abc)\pL$)";
         m.TitleRegex = "[[:alpha:]]";
         m.MessageRegex = R"(\Aa|b\z)";
       }),
       ""},
      {"channel regex invalid", mapping([](Mapping& m) { m.ChannelRegex = "("; }),
       R"(mapping "m": channel_regex ist kein gültiger regulärer Ausdruck: missing ): ()"},
      {"message regex invalid", mapping([](Mapping& m) { m.MessageRegex = "a**"; }),
       R"(mapping "m": message_regex ist kein gültiger regulärer Ausdruck: bad repetition operator: **)"},
      {"notification type -1", mapping([](Mapping& m) { m.NotificationType = -1; }),
       R"(mapping "m": notification_type muss 0..4 sein)"},
      {"notification type 5", mapping([](Mapping& m) { m.NotificationType = 5; }),
       R"(mapping "m": notification_type muss 0..4 sein)"},
      {"notification type 4", mapping([](Mapping& m) { m.NotificationType = 4; }), ""},
      {"journal at its bounds",
       [](Config& c) {
         // The order is enabled, retention days, maximum entries: here the shortest retention
         // meets the largest number of entries.
         c.Journal = JournalConfig{true, 1, 10'000'000};
       },
       ""},
      {"journal retention 0",
       [](Config& c) {
         c.Journal = JournalConfig{true, 0, 100'000};
       },
       "journal.retention_days muss zwischen 1 und 3650 liegen"},
      {"journal retention of eleven years",
       [](Config& c) {
         // 11 times 365 days plus two leap days is 4017, above the limit of 3650.
         c.Journal = JournalConfig{true, 4017, 100'000};
       },
       "journal.retention_days muss zwischen 1 und 3650 liegen"},
      {"journal entries 99",
       [](Config& c) {
         // The limits hold for a journal that is switched off, too.
         c.Journal = JournalConfig{false, 30, 99};
       },
       "journal.max_entries muss zwischen 100 und 10000000 liegen"},
      {"target checked before regex", mapping([](Mapping& m) {
         // Both members are wrong; the target is reported because it is checked first.
         m.Target = "x";
         m.TitleRegex = "(";
       }),
       R"(mapping "m": unbekanntes ziel "x")"},
      // The members for senders that repeat themselves.
      {"every repeat rule at its bound", mapping([](Mapping& m) {
         m.Target = "alarm";
         m.ConditionTemplate = R"({{if eq .Raw.status "firing"}}ja{{end}})";
         m.KeyTemplate = "{{.Raw.groupKey}}";
         // 365 days of 86400 seconds, the largest value allowed; one second more fails in a case
         // below.
         m.RepeatS = 31'536'000;
         m.MaxPerHour = 100'000;
         m.ForeignIDTemplate = "{{.Raw.commonLabels.alertname}}";
       }),
       ""},
      {"condition does not parse", mapping([](Mapping& m) { m.ConditionTemplate = "{{if .Title}}"; }),
       R"(mapping "m": condition_template ist keine gültige Vorlage: template: m:1: unexpected EOF)"},
      {"key does not parse", mapping([](Mapping& m) { m.KeyTemplate = "{{.Title"; }),
       "mapping \"m\": key_template ist keine gültige Vorlage: template: m:1: unclosed action"},
      {"foreign id does not parse", mapping([](Mapping& m) { m.ForeignIDTemplate = "{{nosuch}}"; }),
       R"(mapping "m": foreign_id_template ist keine gültige Vorlage: template: m:1: function "nosuch" not defined)"},
      {"repeat negative", mapping([](Mapping& m) { m.RepeatS = -1; }),
       R"(mapping "m": repeat_seconds muss zwischen 0 und 31536000 liegen)"},
      {"repeat beyond a year", mapping([](Mapping& m) { m.RepeatS = 31'536'001; }),
       R"(mapping "m": repeat_seconds muss zwischen 0 und 31536000 liegen)"},
      {"cap negative", mapping([](Mapping& m) { m.MaxPerHour = -5; }),
       R"(mapping "m": max_per_hour muss zwischen 0 und 100000 liegen)"},
      {"cap too high", mapping([](Mapping& m) { m.MaxPerHour = 100'001; }),
       R"(mapping "m": max_per_hour muss zwischen 0 und 100000 liegen)"},
      {"close with a key",
       mapping([](Mapping& m) { m.Target = "close", m.KeyTemplate = "{{.Raw.groupKey}}"; }), ""},
      {"close by its German word",
       mapping([](Mapping& m) { m.Target = "Beenden", m.KeyTemplate = "{{.Title}}"; }), ""},
      {"close without a key", mapping([](Mapping& m) { m.Target = "close"; }),
       R"(mapping "m": Zum Beenden wird ein Schlüssel benötigt)"},
      {"close with a blank key", mapping([](Mapping& m) { m.Target = "beenden", m.KeyTemplate = "  "; }),
       R"(mapping "m": Zum Beenden wird ein Schlüssel benötigt)"},
      {"unmatched ignore", [](Config& c) { c.Ingress.Unmatched = "ignore"; }, ""},
      {"unmatched error", [](Config& c) { c.Ingress.Unmatched = "error"; }, ""},
      {"unmatched absent", [](Config& c) { c.Ingress.Unmatched = ""; }, ""},
      {"unmatched in capitals", [](Config& c) { c.Ingress.Unmatched = "Ignore"; },
       R"(ingress.unmatched muss "error" oder "ignore" sein, nicht "Ignore")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = validConfig({validMapping("m")});
    c.change(cfg);
    // Kept for the last check of the loop: Validate must leave the document as it is, for example
    // neither trim blanks nor fill in an empty base URL.
    const Config before = cfg;
    const auto status = Validate(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      // Stops the test if the change was accepted, as there would be no error to read below.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
      // Callers can tell a faulty document from other failures by this kind, without parsing the
      // text.
      EXPECT_EQ(status.error().kind(), base::ErrorKind::InvalidInput);
    }
    EXPECT_EQ(cfg, before);
  }
}

TEST(Config, ReadingRules) {
  // Member names match in any letter case, as "SERVER" and "CLUSTERS" show, and unknown members
  // such as "foo" and "x" are skipped without an error.
  const auto cfg = readConfig(R"({"Version":3,"foo":{"bar":1},"SERVER":{"Listen":":1"},"mappings":[{
      "id":"m","CLUSTERS":[1,2],"cluster_routes":{"7":3},"extra":{"n":5,"l":[1]},"x":true}]})");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Version, 3);
  EXPECT_EQ(cfg->Server.Listen, ":1");
  ASSERT_TRUE(cfg->Mappings);
  const Mapping& m = cfg->Mappings->at(0);
  EXPECT_EQ(m.Clusters, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m.ClusterRoutes.at("7"), 3);
  // Free-form numbers in Extra become doubles even when written as integers, also inside lists,
  // whereas typed members such as Clusters hold integers.
  EXPECT_TRUE(m.Extra.at("n").is_double());
  EXPECT_TRUE(m.Extra.at("l").at(0).is_double());
  EXPECT_FALSE(cfg->Ingress.NtfyTokens.has_value()) << "absent until normalised";

  // An explicit null reads like a missing member, so the result equals an empty Config.
  const auto nulls = readConfig(R"({"mappings":null,"ingress":{"gotify_tokens":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, Config{});

  struct Case {
    std::string text, error;
  };
  // The texts follow Go's encoding/json: the path names members without list positions, as in
  // mappings.clusters. Nothing is converted silently, so 1.5 is not rounded and "15" is not taken
  // as a number.
  const Case failures[] = {
      {R"({"version":1.5})", "json: cannot unmarshal number 1.5 into field version of type int64"},
      {R"({"divera":{"timeout_seconds":"15"}})",
       "json: cannot unmarshal string into field divera.timeout_seconds of type int64"},
      {R"({"mappings":[{"clusters":[1.5]}]})",
       "json: cannot unmarshal number 1.5 into field mappings.clusters of type int64"},
      {R"({"ingress":{"ntfy_tokens":{"a":1}}})",
       "json: cannot unmarshal number 1 into field ingress.ntfy_tokens of type string"},
      {R"({"mappings":{}})", "json: cannot unmarshal object into field mappings of type array"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.text);
    const auto r = readConfig(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Config, JournalSettingsDefaultWhenTheDocumentHasNone) {
  const auto old = readConfig(R"({"server":{"listen":":1"}})");
  ASSERT_TRUE(old) << old.error().text();
  // Reading keeps the member absent; journalSettings supplies the defaults only when asked,
  // without touching the document.
  EXPECT_FALSE(old->Journal.has_value());
  EXPECT_EQ(journalSettings(*old),
            (JournalConfig{.Enabled = true, .RetentionDays = 30, .MaxEntries = 100'000}));
  // Nothing of it is written back, so such a document keeps its bytes.
  EXPECT_EQ(writeConfig(*old, json::Layout::Compact).find("journal"), std::string::npos);

  // A journal that is present but incomplete keeps its own values, and only the missing
  // max_entries is taken from the defaults.
  const auto set = readConfig(R"({"journal":{"enabled":false,"retention_days":7}})");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(journalSettings(*set),
            (JournalConfig{.Enabled = false, .RetentionDays = 7, .MaxEntries = 100'000}));
  // Once a journal is present all three members are written, including the one the document had
  // left out.
  EXPECT_NE(writeConfig(*set, json::Layout::Compact)
                .find(R"("journal":{"enabled":false,"retention_days":7,"max_entries":100000})"),
            std::string::npos);
}

TEST(Config, WritesAbsentAndEmptyMembersByTheirRules) {
  // Neither normalized nor validated, so the text shows what the writer itself does: the zero
  // time-out and empty ids are written as they are, while unset members such as the time zone, UCR
  // and Clusters are left out.
  Config cfg;
  Mapping m;
  // Inserted as b, then a, but written in key order, which keeps the bytes stable. The large
  // number is written in Go's form, 1e+21.
  m.Extra["b"] = 1e21;
  m.Extra["a"] = 0.5;
  m.Groups = {1};
  cfg.Mappings = std::vector<Mapping>{m};
  // Present and empty gives [], while the two token maps left absent give null.
  cfg.Ingress.GotifyTokens.emplace();
  EXPECT_EQ(
      writeConfig(cfg, json::Layout::Compact),
      R"({"version":0,"server":{"listen":"","admin_username":"","admin_password_hash":"","session_secret":""},)"
      R"("divera":{"base_url":"","access_key":"","timeout_seconds":0,"dry_run":false},)"
      R"("ingress":{"allow_unauthenticated":false,"ntfy_tokens":null,"webhook_tokens":null,"gotify_tokens":[]},)"
      R"("mappings":[{"id":"","name":"","enabled":false,"source":"","target":"","title_template":"",)"
      R"("text_template":"","notification_type":0,"groups":[1],"send_push":false,"send_sms":false,)"
      R"("send_call":false,"send_mail":false,"send_pager":false,"private_mode":false,)"
      R"("extra":{"a":0.5,"b":1e+21}}]})");
  // Absent mappings are written as null rather than left out, so reading the text again gives
  // absent mappings, not an empty list.
  cfg.Mappings.reset();
  EXPECT_NE(writeConfig(cfg, json::Layout::Compact).find(R"("mappings":null)"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::config
