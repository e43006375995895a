/*
 * Checks how the simulator's command line becomes Options, and which error text a bad one gives.
 * Argument lists go through parse() into parseCommandLine, and the tests then read the options,
 * the help flag or the error. describeModes turns the same options back into text, which ties the
 * parsed values to what is printed. parseDuration is also tested directly for its units and
 * limits.
 */
#include "divera_sim/options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

// Lets the tests write the arguments as a braced list. The list starts with the first flag; the
// program's name is not part of it.
base::Result<CommandLine> parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

// Mixes the accepted spellings on purpose: one dash or two, and a value after "=" or as the next
// argument. -fail-ucr is given twice and must collect 102 and 103 instead of keeping the last.
TEST(ParseCommandLine, ReadsEveryFlag) {
  const auto parsed =
      parse({"-listen", "127.0.0.1:0", "--accesskey=k", "-delay", "250ms", "-v3-forbidden", "-no-v2-persons",
             "-fail-ucr", "102", "-fail-ucr=103", "-stall", "/api/v2/alarms"});
  ASSERT_TRUE(parsed) << parsed.error().text();
  const Options& o = parsed->options;
  EXPECT_FALSE(parsed->help);
  EXPECT_EQ(o.listen, "127.0.0.1:0");
  EXPECT_EQ(o.accessKey, "k");
  EXPECT_EQ(o.delay, 250ms);
  EXPECT_TRUE(o.v3Forbidden);
  // The flag is worded negatively and the option positively, so giving -no-v2-persons makes
  // v2Persons false.
  EXPECT_FALSE(o.v2Persons);
  EXPECT_EQ(o.failingUCRs, (std::vector<int64_t>{102, 103}));
  EXPECT_EQ(o.stalledPaths, (std::vector<std::string>{"/api/v2/alarms"}));
  // Each failing ucr gets an entry of its own. The delay of 250ms is set as well but is not listed
  // among the modes.
  EXPECT_EQ(describeModes(o),
            "v3 forbidden, no persons in pull/all, pull/all fails for ucr 102, pull/all fails for ucr 103, "
            "/api/v2/alarms stalls");
}

TEST(ParseCommandLine, DefaultsListenOnLoopbackWithoutFailures) {
  const auto parsed = parse({"-accesskey", "k"});
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->options.listen, "127.0.0.1:8247");
  EXPECT_EQ(parsed->options.delay, 0ms);
  EXPECT_TRUE(parsed->options.v2Persons);
  EXPECT_EQ(describeModes(parsed->options), "no failure modes");
  // A switch can carry a value after "=", and both "false" and "0" turn it off. For -no-v2-persons
  // that means persons stay in, so v2Persons is true.
  const auto off = parse({"-accesskey", "k", "-v3-forbidden=false", "-no-v2-persons=0"});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->options.v3Forbidden);
  EXPECT_TRUE(off->options.v2Persons);
}

TEST(ParseCommandLine, ReadsFailureAndDownTimeFlags) {
  // The columns after `args` are the complete expected state, so a row also checks that the flags
  // it does not mention keep their defaults, such as 503 for failStatus.
  struct Case {
    std::vector<std::string_view> args;  // beside -accesskey
    int64_t failFirst;
    int failStatus;
    std::optional<int64_t> retryAfterS;
    std::chrono::milliseconds downFor;
    const char* modes;
  };
  // An empty retryAfterS means no Retry-After at all, while 0 is a real value that is printed as
  // "Retry-After 0s". With failFirst at 0 nothing is due to fail, so a failStatus of 400 is stored
  // but not described. 599 and 86400 are the highest values accepted.
  const Case cases[] = {
      {{}, 0, 503, {}, 0ms, "no failure modes"},
      {{"-fail-first", "3"}, 3, 503, {}, 0ms, "first 3 creates and closes fail with 503"},
      {{"-fail-first=2", "--fail-status", "429", "-retry-after", "7"},
       2,
       429,
       7,
       0ms,
       "first 2 creates and closes fail with 429, Retry-After 7s"},
      {{"-fail-first", "0", "-fail-status=400"}, 0, 400, {}, 0ms, "no failure modes"},
      {{"-retry-after", "0"}, 0, 503, 0, 0ms, "Retry-After 0s"},
      {{"-fail-status", "599", "-retry-after", "86400"}, 0, 599, 86400, 0ms, "Retry-After 86400s"},
      // Being down is over once serving, so the modes printed then leave it out.
      {{"-down-for", "300ms"}, 0, 503, {}, 300ms, "no failure modes"},
      {{"-down-for=30s"}, 0, 503, {}, 30s, "no failure modes"},
  };
  for (const Case& c : cases) {
    // The required key comes first in each run, so a failure to parse is due to the row's own
    // flags. The joined arguments name the row in the trace, for example "-fail-first 3 ".
    std::vector<std::string_view> args = {"-accesskey", "k"};
    std::string trace;
    for (const std::string_view arg : c.args) {
      args.push_back(arg);
      trace += std::string(arg) + ' ';
    }
    SCOPED_TRACE(trace);
    const auto parsed = parse(args);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const Options& o = parsed->options;
    EXPECT_EQ(o.failFirst, c.failFirst);
    EXPECT_EQ(o.failStatus, c.failStatus);
    EXPECT_EQ(o.retryAfterS, c.retryAfterS);
    EXPECT_EQ(o.downFor, c.downFor);
    EXPECT_EQ(describeModes(o), c.modes);
  }
}

// The access key is otherwise required, so this also shows that asking for help takes precedence
// over that check.
TEST(ParseCommandLine, HelpNeedsNoKey) {
  for (std::string_view flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    const auto parsed = parse({flag});
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->help);
  }
}

TEST(ParseCommandLine, RejectsBadInput) {
  struct Case {
    std::vector<std::string_view> args;
    const char* error;
  };
  // An empty key counts as a missing one, but a flag at the very end without its value has a
  // message of its own. "-1" after -fail-first is taken as the value, not as another flag. Numbers
  // must be used up to the last character, so "12x", "503 " and "5s" fail. 600 and 86401 lie one
  // above their limits, and a stalled path must start with a slash.
  const Case cases[] = {
      {{}, "flag -accesskey is required"},
      {{"-accesskey="}, "flag -accesskey is required"},
      {{"-accesskey"}, "flag needs an argument: -accesskey"},
      {{"-accesskey", "k", "-colour", "red"}, "flag provided but not defined: -colour"},
      {{"-accesskey", "k", "extra"}, "unexpected argument \"extra\""},
      {{"-accesskey", "k", "-fail-ucr", "0"}, "invalid value \"0\" for flag -fail-ucr"},
      {{"-accesskey", "k", "-fail-ucr", "12x"}, "invalid value \"12x\" for flag -fail-ucr"},
      {{"-accesskey", "k", "-stall", "api/v2/alarms"}, "invalid value \"api/v2/alarms\" for flag -stall"},
      {{"-accesskey", "k", "-delay", "soon"}, "flag -delay: invalid duration \"soon\""},
      {{"-accesskey", "k", "-v3-forbidden=maybe"}, "invalid value \"maybe\" for flag -v3-forbidden"},
      {{"-accesskey", "k", "-fail-first", "-1"}, "invalid value \"-1\" for flag -fail-first: want a count"},
      {{"-accesskey", "k", "-fail-first", "many"}, "invalid value \"many\" for flag -fail-first"},
      {{"-accesskey", "k", "-fail-first"}, "flag needs an argument: -fail-first"},
      {{"-accesskey", "k", "-fail-status", "200"},
       "invalid value \"200\" for flag -fail-status: want a status from 400 to 599"},
      {{"-accesskey", "k", "-fail-status", "600"}, "invalid value \"600\" for flag -fail-status"},
      {{"-accesskey", "k", "-fail-status", "503 "}, "invalid value \"503 \" for flag -fail-status"},
      {{"-accesskey", "k", "-retry-after", "1.5"}, "invalid value \"1.5\" for flag -retry-after"},
      {{"-accesskey", "k", "-retry-after", "5s"}, "invalid value \"5s\" for flag -retry-after"},
      {{"-accesskey", "k", "-retry-after", "86401"},
       "invalid value \"86401\" for flag -retry-after: want seconds from 0 to 86400"},
      {{"-accesskey", "k", "-down-for", "30"}, "flag -down-for: invalid duration \"30\""},
      {{"-accesskey", "k", "-down-for", "11m"}, "flag -down-for: invalid duration \"11m\": at most 10m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = parse(c.args);
    ASSERT_FALSE(parsed);
    // Compares the beginning alone, so a row may stop before the explanation: the one for 600 ends
    // after the flag's name, the one for 200 also pins the allowed range.
    EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << parsed.error().text();
  }
}

TEST(ParseDuration, UnitsAndBounds) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  };
  // Whole numbers with ms, s or m, where only 0 may stand without a unit. The upper limit is ten
  // minutes: "10m" passes, while "601s" is one second too long. The last value is the largest
  // int64_t; in milliseconds it would overflow, and it must be rejected instead of wrapping to a
  // small duration.
  const Case cases[] = {
      {"0", 0ms}, {"250ms", 250ms}, {"2s", 2s},   {"10m", 10min}, {"601s", {}}, {"11m", {}},
      {"5", {}},  {"-1s", {}},      {"1.5s", {}}, {"2h", {}},     {"", {}},     {"9223372036854775807m", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseDuration(c.text);
    // Whether a value exists is compared first, and the values are read only when both sides have
    // one.
    EXPECT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed && c.want) {
      EXPECT_EQ(*parsed, *c.want);
    }
  }
}

}  // namespace
}  // namespace kestrune::sim
