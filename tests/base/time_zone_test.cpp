/*
 * Pins down how zones are looked up by name, which offset and abbreviation they give at an
 * instant, and how instants are written with Go's time layouts. The zone tests go from name to
 * TimeZone to offsetAt, with instants parsed from RFC 3339 text. The layout tests pass an instant,
 * a zone and a layout to formatLayout and compare the text with what Go writes. The named zones
 * must be present in the zone database of the machine that runs the tests.
 */
#include "base/time_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/time.h"
#include "base/time_layout.h"

namespace kestrune::base {
namespace {

TEST(TimeZone, FindsZonesByTheirDatabaseNames) {
  const auto berlin = TimeZone::named("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_NE(*berlin, TimeZone());
  // Two separate lookups of one name must compare equal, and UTC must equal a default-constructed
  // zone.
  EXPECT_EQ(*berlin, TimeZone::named("Europe/Berlin").value());
  EXPECT_EQ(TimeZone::named("UTC").value(), TimeZone());
  // The empty name is valid and means the machine's own zone, which is how a configuration without
  // a zone is expressed.
  EXPECT_EQ(TimeZone::named("").value(), TimeZone::machine());
  // Names must match exactly: wrong letter case, a trailing blank, a path that would lead back to
  // a real zone file and Go's special name "Local" are all refused.
  for (const char* name : {"Mars/Olympus", "europe/berlin", "Europe/Berlin ", "../zoneinfo/UTC", "Local"}) {
    SCOPED_TRACE(name);
    const auto zone = TimeZone::named(name);
    ASSERT_FALSE(zone);
    EXPECT_EQ(zone.error().text(), "unknown time zone " + std::string(name));
  }
}

TEST(TimeZone, OffersOnlyNamesItAccepts) {
  const std::vector<std::string>& names = TimeZone::names();
  // The order is checked first because the binary searches below give meaningful answers only on a
  // sorted list.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* wanted : {"UTC", "Europe/Berlin", "America/New_York"}) {
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), wanted)) << wanted;
  }
  // The machine's own link and the old area-less aliases are no choice to offer.
  for (const char* unwanted : {"localtime", "GB", "EST5EDT"}) {
    EXPECT_FALSE(std::binary_search(names.begin(), names.end(), unwanted)) << unwanted;
  }
  // Whatever the list offers must also be accepted by named, or a user could pick a zone that is
  // then refused.
  for (const std::string& name : names) {
    EXPECT_TRUE(TimeZone::named(name)) << name;
  }
}

TEST(TimeZone, KnowsSummerAndWinterTime) {
  const TimeZone berlin = TimeZone::named("Europe/Berlin").value();
  struct Case {
    const char* at;
    int32_t seconds;
    const char* abbrev;
  };
  // Berlin changes its clocks at 01:00 UTC on both days, so instants one second apart pin the
  // boundary: in March the offset goes from 3600 to 7200 seconds, in October back again. The new
  // offset already holds at the full hour itself.
  const Case cases[] = {
      {"2024-01-15T12:00:00Z", 3600, "CET"},
      {"2024-07-15T12:00:00Z", 7200, "CEST"},
      {"2024-03-31T00:59:59Z", 3600, "CET"},  // the last second before clocks go forward
      {"2024-03-31T01:00:00Z", 7200, "CEST"},
      {"2024-10-27T00:59:59Z", 7200, "CEST"},  // the last second before clocks go back
      {"2024-10-27T01:00:00Z", 3600, "CET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const ZoneOffset offset = berlin.offsetAt(parseRFC3339(c.at).value());
    EXPECT_EQ(offset.seconds, c.seconds);
    EXPECT_EQ(offset.abbrev, c.abbrev);
  }
  const ZoneOffset utc = TimeZone().offsetAt(parseRFC3339("2024-07-15T12:00:00Z").value());
  EXPECT_EQ(utc.seconds, 0);
  EXPECT_EQ(utc.abbrev, "UTC");
}

// The layout is a sample text in which Go's reference time, Mon Jan 2 15:04:05 MST 2006, marks the
// elements to replace; other text is copied. Four groups of cases cover ordinary instants, the
// turn of a year, a clock change and the year 1.
TEST(TimeLayout, WritesGoLayouts) {
  struct Case {
    // Unix seconds, negative before 1970. 1735687800 is 23:30 UTC on 31 December 2024, day 366,
    // and already 00:30 on day 1 of 2025 in Berlin.
    int64_t seconds;
    // Zeros in a layout's fraction keep their digits, nines drop trailing zeros: 123000000 gives
    // .123000 for .000000 but .123 for .999. With 789, .999 leaves nothing, not even the point,
    // since the first three digits are all zero.
    int32_t nanos;
    // The zone decides both the shift and the abbreviation; where the database has no letters for
    // it, as in America/Sao_Paulo, the abbreviation is the numeric "-03".
    const char* zone;
    // What follows an element can decide whether it counts: "Janx" and "Monx" stay as they are,
    // while "Mondays" becomes "Wednesdays". "_2006" is an underscore and a year, not the padded
    // day "_2" followed by "006", and ".01" is a point and the month, not a fraction.
    const char* layout;
    // Offset elements starting with Z print "Z" only for offset zero; those starting with a minus
    // print +00 there. Berlin's local mean time of 3208 seconds is 53 minutes 28 seconds, so
    // "-0700" gives +0053, "-070000" gives +005328, and "Z07" gives +00 because the offset is not
    // zero.
    const char* want;
  };
  // The expected texts were produced by Go's time package (tests/go_reference/main.go).
  const Case cases[] = {
      {1714586645, 123000000, "Europe/Berlin", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-05-01 20:04:05.123 +0200 CEST"},
      {1714586645, 123000000, "Europe/Berlin", "02.01.2006 15:04", "01.05.2024 20:04"},
      {1714586645, 123000000, "Europe/Berlin", "Mon Jan _2 15:04:05 MST 2006",
       "Wed May  1 20:04:05 CEST 2024"},
      {1714586645, 123000000, "Europe/Berlin", "Monday, 02-Jan-06 3:04:05 PM pm",
       "Wednesday, 01-May-24 8:04:05 PM pm"},
      {1714586645, 123000000, "Europe/Berlin", "January 2, 2006 at 3:4:5", "May 1, 2024 at 8:4:5"},
      {1714586645, 123000000, "Europe/Berlin", "2006-01-02T15:04:05Z07:00", "2024-05-01T20:04:05+02:00"},
      {1714586645, 123000000, "Europe/Berlin",
       "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "+0200|+02|+020000|+02:00:00|+02|+0200|+02:00|+020000|+02:00:00"},
      {1714586645, 123000000, "Europe/Berlin", "002 __2 _2 2 1 01 3 03 4 04 5 05 06",
       "122 122  1 1 5 05 8 08 4 04 5 05 24"},
      {1714586645, 123000000, "Europe/Berlin", ".0|.00|.000000|.999|,000|,999999999|.0000000000|.9x|.01|.",
       ".1|.12|.123000|.123|,123|,123|.123000000|.1x|.05|."},
      {1714586645, 123000000, "Europe/Berlin", "Jan January Janx Mon Monday Mondays Monx MST",
       "May May Janx Wed Wednesday Wednesdays Monx CEST"},
      {1714586645, 123000000, "Europe/Berlin", "_2006 __2006 15h04m05s 2006-002",
       "_2024 122024 20h04m05s 2024-122"},
      {1714586645, 123000000, "Europe/Berlin", "no elements here, Z", "no elements here, Z"},
      {1714586645, 123000000, "Europe/Berlin", "", ""},
      {1704596942, 789, "Europe/Berlin", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-01-07 04:09:02.000000789 +0100 CET"},
      {1704596942, 789, "Europe/Berlin", "Mon Jan _2 15:04:05 MST 2006", "Sun Jan  7 04:09:02 CET 2024"},
      {1704596942, 789, "Europe/Berlin", "Monday, 02-Jan-06 3:04:05 PM pm",
       "Sunday, 07-Jan-24 4:09:02 AM am"},
      {1704596942, 789, "Europe/Berlin", "002 __2 _2 2 1 01 3 03 4 04 5 05 06",
       "007   7  7 7 1 01 4 04 9 09 2 02 24"},
      {1704596942, 789, "Europe/Berlin", ".0|.00|.000000|.999|,000|,999999999|.0000000000|.9x|.01|.",
       ".0|.00|.000000||,000|,000000789|.000000789|x|.01|."},
      {1735687800, 0, "UTC", "2006-002 Monday 02.01.2006 15:04 MST", "2024-366 Tuesday 31.12.2024 23:30 UTC"},
      {1735687800, 0, "Europe/Berlin", "2006-002 Monday 02.01.2006 15:04 MST",
       "2025-001 Wednesday 01.01.2025 00:30 CET"},
      {1711846800, 0, "Europe/Berlin", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-03-31 03:00:00 +0200 CEST"},
      {1711846799, 0, "Europe/Berlin", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-03-31 01:59:59 +0100 CET"},
      {1714586645, 123000000, "UTC", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-05-01 18:04:05.123 +0000 UTC"},
      {1714586645, 123000000, "UTC", "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "Z|Z|Z|Z|+00|+0000|+00:00|+000000|+00:00:00"},
      {1714586645, 123000000, "America/St_Johns", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-05-01 15:34:05.123 -0230 NDT"},
      {1714586645, 123000000, "America/St_Johns",
       "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "-0230|-02|-023000|-02:30:00|-02|-0230|-02:30|-023000|-02:30:00"},
      {1714586645, 123000000, "Asia/Kolkata", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-05-01 23:34:05.123 +0530 IST"},
      {1714586645, 123000000, "Asia/Kolkata",
       "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "+0530|+05|+053000|+05:30:00|+05|+0530|+05:30|+053000|+05:30:00"},
      {1714586645, 123000000, "America/Sao_Paulo", "2006-01-02 15:04:05.999999999 -0700 MST",
       "2024-05-01 15:04:05.123 -0300 -03"},
      {1714586645, 123000000, "America/Sao_Paulo",
       "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "-0300|-03|-030000|-03:00:00|-03|-0300|-03:00|-030000|-03:00:00"},
      {-62135596800, 0, "UTC", "2006-01-02 15:04:05.999999999 -0700 MST", "0001-01-01 00:00:00 +0000 UTC"},
      {-62135596800, 0, "UTC", "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "Z|Z|Z|Z|+00|+0000|+00:00|+000000|+00:00:00"},
      {-62135596800, 0, "Europe/Berlin", "2006-01-02 15:04:05.999999999 -0700 MST",
       "0001-01-01 00:53:28 +0053 LMT"},
      {-62135596800, 0, "Europe/Berlin", "Z0700|Z07|Z070000|Z07:00:00|-07|-0700|-07:00|-070000|-07:00:00",
       "+0053|+00|+005328|+00:53:28|+00|+0053|+00:53|+005328|+00:53:28"},
  };
  for (const Case& c : cases) {
    // The zone and layout name the failing case, as one EXPECT line serves the whole table.
    SCOPED_TRACE(std::string(c.zone) + " " + c.layout);
    const TimeZone zone = TimeZone::named(c.zone).value();
    EXPECT_EQ(formatLayout(Instant{c.seconds, c.nanos}, zone, c.layout), c.want);
  }
}

// Without a zone the default form uses UTC. Its fraction loses trailing zeros, so .120 is written
// as .12.
TEST(TimeLayout, PrintsGoDefaultForm) {
  const Instant t = parseRFC3339("2024-05-01T18:04:05.120Z").value();
  EXPECT_EQ(formatGoDefault(t), "2024-05-01 18:04:05.12 +0000 UTC");
  EXPECT_EQ(formatGoDefault(t, TimeZone::named("Europe/Berlin").value()),
            "2024-05-01 20:04:05.12 +0200 CEST");
}

}  // namespace
}  // namespace kestrune::base
