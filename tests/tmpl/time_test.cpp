/*
 * Checks how templates handle time values: the methods Local, UTC, Unix and Format, the functions
 * now and date, and the error texts for wrong use. Each case pairs a template with the exact text
 * expected from render, which gives a failure as text starting with "ERROR:", so output and errors
 * are compared in the same way. The templates read mostly from the shared map built by data(),
 * while the environment passed to render supplies the zone for Local and, where needed, a fixed
 * present time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time_layout.h"
#include "tmpl/fixtures.h"
#include "tmpl/template.h"

namespace kestrune::tmpl {
namespace {

using testing::berlin;
using testing::kMayDay;
using testing::render;
using List = Value::List;
using Map = Value::Map;

struct Case {
  std::string text;
  std::string want;
};

// Times in a map, so that error messages name the members' type as Go names
// that of a map[string]any's.
const Value& data() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid
  // across tests. Z is the default instant, whose Unix value the first table expects to be
  // -62135596800. M is empty so that lookups in it find nothing, and S is a string that has no
  // Format.
  static const Value map = Map{{"T", kMayDay},
                               {"Z", base::Instant{}},
                               {"L", List{kMayDay, base::Instant{1704596942, 789}}},
                               {"M", Map{}},
                               {"S", "text"}};
  return map;
}

TEST(TimeMethods, BehaveAsInGoTemplates) {
  // The expected texts were produced by Go's text/template with Local in Berlin
  // (tests/go_reference/main.go).
  const Case cases[] = {
      {"{{.T}}|{{.T.Local}}|{{.T.UTC}}|{{.T.Unix}}|{{.Z.Unix}}",
       "2024-05-01 18:04:05.123 +0000 UTC|2024-05-01 20:04:05.123 +0200 CEST|2024-05-01 18:04:05.123 +0000 "
       "UTC|1714586645|-62135596800"},
      {"{{.T.Local.Format \"02.01.2006 15:04 MST\"}}|{{(.T.Local).Format \"Jan _2\"}}|{{\"15:04\" | "
       ".T.Format}}",
       "01.05.2024 20:04 CEST|May  1|18:04"},
      {"{{$t := .T.Local}}{{$t.Format \"Z07:00\"}}|{{printf \"%v|%s|%q\" .T.Local .T.UTC .T}}",
       "+02:00|2024-05-01 20:04:05.123 +0200 CEST|2024-05-01 18:04:05.123 +0000 UTC|\"2024-05-01 "
       "18:04:05.123 +0000 UTC\""},
      {"{{eq .T .T.UTC}} {{eq .T .T.Local}} {{eq .T.Local .T.Local}} {{if .Z}}set{{end}}",
       "true false true set"},
      {"{{with .T.Local}}{{.Format \"15:04\"}}{{end}} {{range $i, $t := .L}}{{$t.Format \"2\"}}{{end}}",
       "20:04 17"},
      {"{{.T.Format}}",
       "ERROR: template: m:1:4: executing \"m\" at <.T.Format>: wrong number of args for Format: want 1 got "
       "0"},
      {"{{.T.Format 3}}", "ERROR: template: m:1:12: executing \"m\" at <3>: expected string; found 3"},
      {"{{.T.Format \"x\" \"y\"}}",
       "ERROR: template: m:1:4: executing \"m\" at <.T.Format>: wrong number of args for Format: want 1 got "
       "2"},
      {"{{.T.Format .T}}",
       "ERROR: template: m:1:12: executing \"m\" at <.T>: wrong type for value; expected string; got "
       "time.Time"},
      {"{{.T.Local \"x\"}}",
       "ERROR: template: m:1:4: executing \"m\" at <.T.Local>: wrong number of args for Local: want 0 got 1"},
      {"{{.T.Format.Foo}}",
       "ERROR: template: m:1:4: executing \"m\" at <.T.Format.Foo>: wrong number of args for Format: want 1 "
       "got 0"},
      {"{{.T.Offset}}",
       "ERROR: template: m:1:4: executing \"m\" at <.T.Offset>: can't evaluate field Offset in type "
       "interface {}"},
      {"{{.M.Format}}", "<no value>"},
      {"{{.M.x.Format \"x\"}}",
       "ERROR: template: m:1:4: executing \"m\" at <.M.x.Format>: nil pointer evaluating interface "
       "{}.Format"},
      {"{{.S.Format \"x\"}}",
       "ERROR: template: m:1:4: executing \"m\" at <.S.Format>: can't evaluate field Format in type "
       "interface {}"},
      {"{{index .T 0}}",
       "ERROR: template: m:1:2: executing \"m\" at <index .T 0>: error calling index: can't index item of "
       "type time.Time"},
      {"{{len .T}}",
       "ERROR: template: m:1:2: executing \"m\" at <len .T>: error calling len: len of type time.Time"},
  };
  for (const Case& c : cases) {
    // Names the template in a failure message, since all cases share one expectation and the loop
    // runs on after a mismatch.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, data(), berlin()), c.want);
  }
}

TEST(TimeMethods, LocalIsTheExecutionsZone) {
  const auto in = [](const char* zone) { return Environment{.zone = base::TimeZone::named(zone).value()}; };
  // The last part goes from Local back to UTC, which shows that Local changes the zone but not the
  // instant.
  const char* text = "{{.T.Local}}|{{.T.Local.Format \"15:04 MST\"}}|{{.T.Local.UTC}}";
  EXPECT_EQ(render(text, data(), in("UTC")),
            "2024-05-01 18:04:05.123 +0000 UTC|18:04 UTC|2024-05-01 18:04:05.123 +0000 UTC");
  // A zone with a half-hour offset: 18:04 UTC less 2:30 gives 15:34, so offset minutes must be
  // both applied and printed.
  EXPECT_EQ(render(text, data(), in("America/St_Johns")),
            "2024-05-01 15:34:05.123 -0230 NDT|15:34 NDT|2024-05-01 18:04:05.123 +0000 UTC");
  // The offset follows the date being shown: this January instant, 03:09 UTC, gets one hour in
  // Berlin, while the May one gets two.
  EXPECT_EQ(render("{{.T.Local.Format \"15:04 MST\"}}", Map{{"T", base::Instant{1704596942, 0}}}, berlin()),
            "04:09 CET");
  // Without a zone the machine's applies.
  EXPECT_EQ(render("{{.T.Local}}", data()), base::formatGoDefault(kMayDay, base::TimeZone::machine()));
}

TEST(TimeFunctions, NowAndDate) {
  // The second member counts nanoseconds, so 5 shows up as .000000005 in the first case.
  const Environment env = berlin(base::Instant{1704596942, 5});  // 2024-01-07T03:09:02Z, winter
  // In a pipe the time arrives as the last argument, so .T | date "Jan _2" equals date "Jan _2"
  // .T. The integer 86400 is midnight UTC on 2 January 1970, shown as 01:00 in Berlin.
  // 253402300800 is the first second after the year 9999 in UTC and must be refused.
  const Case cases[] = {
      {"{{now}}", "2024-01-07 04:09:02.000000005 +0100 CET"},
      {"{{now.Format \"15:04\"}}", "04:09"},
      {"{{(now).UTC.Format \"15:04\"}}|{{(now).Unix}}", "03:09|1704596942"},
      {"{{date \"02.01.2006 15:04 MST\" .T}}|{{.T | date \"Jan _2\"}}", "01.05.2024 20:04 CEST|May  1"},
      {"{{date \"15:04\" now}}", "04:09"},
      // As in sprig, integers are Unix seconds and anything else but a time is now,
      // also a sender's number, which is a double.
      {"{{date \"2006-01-02 15:04\" 86400}}|{{date \"15:04\" .T.Unix}}", "1970-01-02 01:00|20:04"},
      {"{{date \"15:04\" \"gestern\"}}|{{date \"15:04\" 1.5}}|{{date \"15:04\" .M.x}}", "04:09|04:09|04:09"},
      {"{{date \"2006\" 253402300800}}",
       "ERROR: template: m:1:2: executing \"m\" at <date \"2006\" 253402300800>: "
       "error calling date: Unix time 253402300800 is outside the years 0000 to 9999"},
      {"{{date 2006 .T}}", "ERROR: template: m:1:7: executing \"m\" at <2006>: expected string; found 2006"},
      {"{{date \"2006\"}}",
       "ERROR: template: m:1:2: executing \"m\" at <date>: wrong number of args for date: want 2 got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, data(), env), c.want);
  }
}

}  // namespace
}  // namespace kestrune::tmpl
