#include "divera_sim/options.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

base::Result<CommandLine> parse(std::vector<std::string_view> args) {
  return parseCommandLine(args);
}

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
  EXPECT_FALSE(o.v2Persons);
  EXPECT_EQ(o.failingUCRs, (std::vector<int64_t>{102, 103}));
  EXPECT_EQ(o.stalledPaths, (std::vector<std::string>{"/api/v2/alarms"}));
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
  const auto off = parse({"-accesskey", "k", "-v3-forbidden=false", "-no-v2-persons=0"});
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->options.v3Forbidden);
  EXPECT_TRUE(off->options.v2Persons);
}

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto parsed = parse(c.args);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(parsed.error().text().starts_with(c.error)) << parsed.error().text();
  }
}

TEST(ParseDuration, UnitsAndBounds) {
  struct Case {
    const char* text;
    std::optional<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {"0", 0ms}, {"250ms", 250ms}, {"2s", 2s},   {"10m", 10min}, {"601s", {}}, {"11m", {}},
      {"5", {}},  {"-1s", {}},      {"1.5s", {}}, {"2h", {}},     {"", {}},     {"9223372036854775807m", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseDuration(c.text);
    EXPECT_EQ(parsed.has_value(), c.want.has_value());
    if (parsed && c.want) {
      EXPECT_EQ(*parsed, *c.want);
    }
  }
}

}  // namespace
}  // namespace kestrune::sim
