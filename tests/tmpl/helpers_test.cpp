/*
 * Renders small templates and compares the output, or the error text, with an expected string:
 * first for text, list, default, JSON and regular expression helpers, then for wrong calls and for
 * size limits. Rows of template and result go through expectAll(), which renders them over the one
 * record that data() builds; tests with operands of their own build values and call render()
 * directly. Since render() turns errors into text, successes and failures are checked by the same
 * comparison.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "tmpl/fixtures.h"
#include "tmpl/template.h"

namespace kestrune::tmpl {
namespace {

using testing::render;
using List = Value::List;
using Map = Value::Map;

// Built once and shared, so a changed field alters expected strings in several tests. Raw holds
// the edge values: a nil inside a list, whole numbers stored as doubles, an empty text and a nil
// entry. The key "missing" must stay absent, because cases rely on it not being there.
const Value& data() {
  static const Value message = Value::record(
      "model.InboundMessage",
      {{"Title", " Brand "},
       {"Message", "B3 Wohnhaus, Keller"},
       {"Priority", 4},
       {"Tags", List{"rot", "blau"}},
       {"Raw",
        Map{{"l", List{1.0, Value(), "x", 2.5}}, {"n", 42.0}, {"s", "ü"}, {"empty", ""}, {"no", Value()}}},
       {"ReceivedAt", testing::kMayDay}});
  return message;
}

struct Case {
  std::string text;
  std::string want;
};

// EXPECT_EQ lets the remaining rows run after a failure, and the trace names the template that
// failed.
void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(render(c.text, data()), c.want);
  }
}

// In substr a negative start means the beginning and a negative end the end of the text: on
// "hello", -1 3 gives "hel" and 1 -1 gives "ello", while an end of 99 is cut to the length.
// Cutting "übung" after one byte splits the two-byte ü and leaves length 1. A negative count makes
// trunc keep the tail, so -5 on "hello world" gives "world". Replacing the empty text inserts
// before each character and at the end: "äb" becomes "|ä|b|".
TEST(Helpers, Texts) {
  expectAll({
      // The strings package of Go gives these for the same texts.
      {R"({{upper "straße größe ǆ ﬁ \xff"}})", "STRAßE GRÖßE Ǆ ﬁ \uFFFD"},
      {R"({{lower "ÄÖÜ ǅ İ"}})", "äöü ǆ i"},
      {R"({{title "hello wORLD-x_y o'neil über.ñu 3am ǆa \u00a0x"}})",
       "Hello WORLD-X_y O'Neil Über.Ñu 3am ǅa \u00a0X"},
      {R"({{trim "\u3000\t a b \u00a0\n"}})", "a b"},
      {R"({{replace "-" "+" "a-b-c"}}|{{replace "" "|" "äb"}}|{{replace "x" "y" ""}})", "a+b+c||ä|b||"},
      // The text worked on comes last, so that it can be piped in.
      {"{{.Title | trim | upper}}|{{.Message | replace \"Keller\" \"Dach\"}}", "BRAND|B3 Wohnhaus, Dach"},
      {R"({{trimPrefix "B3 " .Message}}|{{trimSuffix "Keller" .Message}}|{{trimPrefix "x" "abc"}})",
       "Wohnhaus, Keller|B3 Wohnhaus, |abc"},
      {R"({{contains "Wohn" .Message}} {{contains "wohn" .Message}} {{contains "" ""}})", "true false true"},
      {R"({{hasPrefix "B3" .Message}} {{hasSuffix "Keller" .Message}} {{hasPrefix "Keller" .Message}})",
       "true true false"},
      {R"({{if contains "B3" .Message}}Brand{{end}})", "Brand"},
      // Positions count bytes.
      {R"({{substr 0 2 "hello"}}|{{substr 1 -1 "hello"}}|{{substr -1 3 "hello"}}|{{substr 2 99 "hello"}})",
       "he|ello|hel|llo"},
      {R"({{substr 0 1 "übung" | len}}|{{substr 3 3 "hello"}}|{{substr 5 -1 "hello"}})", "1||"},
      {R"({{trunc 5 "hello world"}}|{{trunc -5 "hello world"}}|{{trunc 20 "hi"}}|{{trunc -20 "hi"}}|{{trunc 0 "hi"}})",
       "hello|world|hi|hi|"},
      {"{{.Message | trunc 8}}", "B3 Wohnh"},
      // Integer parameters take whole constants in any spelling.
      {"{{trunc 2.0 \"abc\"}}{{trunc 1e0 \"abc\"}}{{trunc 0x1 \"abc\"}}", "abaa"},
  });
}

// split gives a map with the keys _0, _1 and so on, so that a template can reach a part as a
// field; an index past the end, such as _7, prints "<no value>". Splitting "" by a comma gives one
// empty part, by "" none. join skips nil elements, so [1, nil, "x", 2.5] becomes "1-x-2.5", and
// takes a value that is no list as a single element: 4 gives "4".
TEST(Helpers, SplitAndJoin) {
  expectAll({
      // The parts are those of Go's strings.Split: [a b  c] and [ä b].
      {R"({{split "," "a,b,,c"}})", "map[_0:a _1:b _2: _3:c]"},
      {R"({{split "" "äb"}}|{{split "," ""}}|{{split "" ""}})", "map[_0:ä _1:b]|map[_0:]|map[]"},
      {R"({{$p := split ", " .Message}}{{$p._1}}/{{$p._0}}/{{$p._7}})", "Keller/B3 Wohnhaus/<no value>"},
      {R"({{(split "," "a,b")._1}} {{len (split "," "a,b,c")}})", "b 3"},
      {R"({{join ", " .Tags}}|{{.Tags | join "+"}}|{{join "-" .Raw.l}})", "rot, blau|rot+blau|1-x-2.5"},
      {R"({{join "," .Raw.no}}|{{join "," .Priority}}|{{join "," .Raw.empty}}|{{join "," .Raw.missing}})",
       "|4||"},
  });
}

// Missing, "", 0 and false count as empty and give way to the fallback; a filled list and a time
// do not. Only the first value after the fallback is judged: default "x" "" "second" gives "x",
// not "second". With no value at all the fallback itself is the result. coalesce without a
// non-empty argument, and first or last of an empty list, give no value rather than an error.
TEST(Helpers, DefaultsAndLists) {
  expectAll({
      {R"({{default "Alarm" .Raw.missing}}|{{default "Alarm" .Raw.empty}}|{{.Raw.s | default "Alarm"}})",
       "Alarm|Alarm|ü"},
      {R"({{default 1 0}}|{{default "x" false}}|{{default "x" .Tags}}|{{(default "x" .ReceivedAt).Unix}})",
       "1|x|[rot blau]|1714586645"},
      {R"({{default "only"}}|{{default "x" "" "second"}})", "only|x"},
      {R"({{coalesce .Raw.no .Raw.empty "erster" "zweiter"}}|{{coalesce 0 ""}}|{{coalesce}})",
       "erster|<no value>|<no value>"},
      {R"({{first .Tags}} {{last .Tags}} {{first .Raw.l}} {{last .Raw.l}} {{.Tags | last | upper}})",
       "rot blau 1 2.5 BLAU"},
      {R"({{first (slice .Tags 0 0)}}|{{last (slice .Tags 0 0)}})", "<no value>|<no value>"},
  });
}

// Map keys come out sorted, "a" before "b" although inserted after it, whereas record fields keep
// their order, "Z" before "A". A plain instant is written in UTC, while a Time carries its zone:
// 18:04Z becomes 20:04+02:00. The number 0.00001 is still written out, but 1e21 takes an exponent.
TEST(Helpers, ToJson) {
  const Value berlinTime =
      Value(Value::Time{testing::kMayDay, base::TimeZone::named("Europe/Berlin").value()});
  const Value raw = Map{{"b", List{1.0, Value(), "x<y>&\u2028"}}, {"a", 0.00001}, {"c", 1e21}, {"e", true}};
  struct JsonCase {
    Value value;
    std::string want;
  };
  // The texts of Go's encoding/json for the same values.
  const JsonCase cases[] = {
      {raw, R"({"a":0.00001,"b":[1,null,"x\u003cy\u003e\u0026\u2028"],"c":1e+21,"e":true})"},
      {Value(testing::kMayDay), R"("2024-05-01T18:04:05.123Z")"},
      {berlinTime, R"("2024-05-01T20:04:05.123+02:00")"},
      {Value("\xff"
             "a"),
       R"("\ufffda")"},
      {Value(List{}), "[]"},
      {Value(Map{}), "{}"},
      {Value(), "null"},
      {Value(-7), "-7"},
      // Records have no JSON names of their own: their fields keep theirs, in order.
      {Value::record("T", {{"Z", 1}, {"A", List{Map{{"k", "v"}}}}}), R"({"Z":1,"A":[{"k":"v"}]})"},
      // JSON cannot hold an infinite number; the encoding fails, which gives nothing.
      {Value(List{1.0, std::numeric_limits<double>::infinity()}), ""},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(render("{{toJson .}}", c.value), c.want);
  }
  EXPECT_EQ(render("{{.Raw.l | toJson}}", data()), R"([1,null,"x",2.5])");

  Value deep = List{};
  // The innermost list plus 10000 wrappers makes 10001 pairs of brackets, hence 20002 bytes.
  for (int i = 0; i < 10000; ++i) deep = List{deep};
  EXPECT_EQ(render("{{toJson .}}", deep).size(), 20002u) << "nesting is written without recursion";
}

// An empty `find` stands for no match ("z") as well as for an empty match ("x*"). In the
// replacement, $$ is a dollar sign and an unknown group gives nothing, so "[$1$$$2$x]" turns 12
// into "[12$]". An empty match directly after another match is not replaced: "a|" on "baaac"
// matches empty before b, then each a, then empty at the end, but not between the last a and c,
// giving "XbXXXcX".
TEST(Helpers, RegularExpressions) {
  struct RegexCase {
    std::string pattern, text, repl, find, replaced;
  };
  // The results of Go's regexp FindString and ReplaceAllString for the same operands.
  const RegexCase cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "ab", "-W-xxW-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "ab", "---"},  // $1W names the group "1W"
      {"(?P<word>\\w+)", "hello world", "<$word>", "hello", "<hello> <world>"},
      {"x*", "abc", "-", "", "-a-b-c-"},
      {"a|", "baaac", "X", "", "XbXXXcX"},
      {"(\\d+)", "Einsatz 12 und 345", "[$1$$$2$x]", "12", "Einsatz [12$] und [345$]"},
      {"^", "abc", "^", "", "^abc"},
      {"\\b", "ab cd", "|", "", "|ab| |cd|"},
      {"ö", "Höhe öl", "oe", "ö", "Hoehe oel"},
      {"z", "abc", "y", "", "abc"},
  };
  for (const RegexCase& c : cases) {
    SCOPED_TRACE(c.pattern + " on " + c.text);
    // Passed as data, the operands need no quoting in template syntax.
    const Value operands = Map{{"p", c.pattern}, {"t", c.text}, {"r", c.repl}};
    EXPECT_EQ(render("{{regexFind .p .t}}", operands), c.find);
    EXPECT_EQ(render("{{regexReplaceAll .p .t .r}}", operands), c.replaced);
  }
  expectAll({
      {R"({{regexFind "[0-9]+" .Message}}|{{regexReplaceAll "\\s+" .Message "_"}})", "3|B3_Wohnhaus,_Keller"},
      // The replacement comes last, so a piped text is the replacement.
      {R"({{"_" | regexReplaceAll "\\s+" .Message}})", "B3_Wohnhaus,_Keller"},
      {R"({{.Message | regexFind "[A-Z]\\d"}})", "B3"},
      // Invalid UTF-8 reads as U+FFFD, as in every pattern of the service.
      {R"({{regexFind "a.b" "a\xffb"}})", "a\uFFFDb"},
  });
}

// The number after "m:1:" is the zero-based byte offset of the part at fault: 2 for a function
// right after the braces, 12 for .Raw.missing in {{upper .Raw.missing}}, where the last field
// counts. A piped value of the wrong type is reported at the function instead. .Raw.n is refused
// although it is 42.0, since only constants may be whole numbers in float spelling. For substr, 5
// 9 on "abc" first cuts the end to 3 and then fails as [5:3]; with a negative start the end is not
// cut, so 9 fails as it stands.
TEST(Helpers, CallErrors) {
  const std::string at = "ERROR: template: m:1:";
  expectAll({
      {"{{upper}}", at + "2: executing \"m\" at <upper>: wrong number of args for upper: want 1 got 0"},
      {"{{upper \"a\" \"b\"}}",
       at + "2: executing \"m\" at <upper>: wrong number of args for upper: want 1 got 2"},
      {"{{\"x\" | replace \"a\"}}",
       at + "8: executing \"m\" at <replace>: wrong number of args for replace: want 3 got 2"},
      {"{{default}}",
       at + "2: executing \"m\" at <default>: wrong number of args for default: want at least 1 got 0"},
      {"{{now 1}}", at + "2: executing \"m\" at <now>: wrong number of args for now: want 0 got 1"},
      // Text and integer parameters, as Go's text/template checks them.
      {"{{upper 3}}", at + "8: executing \"m\" at <3>: expected string; found 3"},
      {"{{upper nil}}", at + "8: executing \"m\" at <nil>: cannot assign nil to string"},
      {"{{upper .Priority}}",
       at + "8: executing \"m\" at <.Priority>: wrong type for value; expected string; got int"},
      {"{{upper .Raw.missing}}",
       at + "12: executing \"m\" at <.Raw.missing>: invalid value; expected string"},
      {"{{.Priority | upper}}",
       at + "14: executing \"m\" at <upper>: wrong type for value; expected string; got int"},
      {"{{trunc \"2\" .Title}}", at + "8: executing \"m\" at <\"2\">: expected integer; found \"2\""},
      {"{{trunc 1.5 .Title}}", at + "8: executing \"m\" at <1.5>: expected integer; found 1.5"},
      {"{{trunc .Raw.n .Title}}",
       at + "12: executing \"m\" at <.Raw.n>: wrong type for value; expected int; got float64"},
      {"{{trunc nil .Title}}", at + "8: executing \"m\" at <nil>: cannot assign nil to int"},
      {"{{trunc 18446744073709551615 .Title}}",
       at + "8: executing \"m\" at <18446744073709551615>: expected integer; found 18446744073709551615"},
      // Failures of the functions themselves.
      {"{{substr 5 9 \"abc\"}}", at + "2: executing \"m\" at <substr 5 9 \"abc\">: error calling substr: "
                                      "runtime error: slice bounds out of "
                                      "range [5:3]"},
      {"{{substr -1 9 \"abc\"}}", at + "2: executing \"m\" at <substr -1 9 \"abc\">: error calling substr: "
                                       "runtime error: slice bounds out of "
                                       "range [:9] with length 3"},
      {"{{substr -1 -1 \"abc\"}}", at + "2: executing \"m\" at <substr -1 -1 \"abc\">: error calling substr: "
                                        "runtime error: slice bounds out of "
                                        "range [:-1]"},
      {"{{substr 2 1 \"abc\"}}", at + "2: executing \"m\" at <substr 2 1 \"abc\">: error calling substr: "
                                      "runtime error: slice bounds out of "
                                      "range [2:1]"},
      {"{{first .Title}}",
       at + "2: executing \"m\" at <first .Title>: error calling first: Cannot find first on type string"},
      {"{{last .Raw}}", at +
                            "2: executing \"m\" at <last .Raw>: error calling last: Cannot find last on type "
                            "map[string]interface {}"},
      {"{{regexFind \"(\" .Title}}",
       at +
           "2: executing \"m\" at <regexFind \"(\" .Title>: error calling regexFind: regexp: Compile(\"(\"): "
           "missing ): ("},
      {"{{regexReplaceAll \"a**\" .Title \"\"}}", at + "2: executing \"m\" at <regexReplaceAll \"a**\" "
                                                       ".Title \"\">: error calling regexReplaceAll: regexp: "
                                                       "Compile(\"a**\"): bad repetition operator: **"},
      {"{{unknown 1}}", "ERROR: template: m:1: function \"unknown\" not defined"},
  });
}

// Texts that helpers build or read count against the budget of one execution,
// and a text that would grow past it is refused before it is built.
TEST(Helpers, StayWithinTheBudget) {
  // One text of 1 MiB, and a list whose 100000 elements of 400 bytes share 40,000,000 bytes, more
  // than the limit of 33554432 (32 MiB).
  const Value big =
      Map{{"big", std::string(1 << 20, 'a')}, {"list", List(100000, Value(std::string(400, 'x')))}};
  // This ending means that many calls together used up the execution's budget, the next one that a
  // single result would be too large.
  const std::string budget = "texts handled by functions exceed 33554432 bytes";
  const std::string tooLarge = "result exceeds 33554432 bytes";
  const auto endsWith = [&](const std::string& text, const std::string& suffix) {
    const std::string got = render(text, big);
    // Only the ending is compared, as the message starts with position and template text; the cut
    // keeps a wrong result of megabytes out of the test output.
    EXPECT_TRUE(got.ends_with(suffix)) << text << " gave " << got.substr(0, 200);
  };
  endsWith(R"({{replace "a" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" .big | len}})", tooLarge);
  // Inserting 1 MiB at each of 2^20 + 1 places would need about 2^40 bytes, so this can only end
  // quickly if the size is worked out beforehand.
  endsWith(R"({{replace "" .big .big | len}})", tooLarge);
  endsWith(R"({{join "," .list | len}})", tooLarge);
  endsWith(R"({{regexReplaceAll "a" .big "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" | len}})", tooLarge);
  // contains builds no text, so this shows that reading counts too: 40 rounds over 1 MiB pass the
  // 32 MiB limit, though each round alone is small.
  endsWith(R"({{range 40}}{{if contains "b" $.big}}{{end}}{{end}})", budget);
  endsWith(R"({{range 40}}{{$x := upper $.big}}{{end}})", budget);
  endsWith(R"({{range 40}}{{$x := toJson $.big}}{{end}})", budget);
  // The parts hold just 1 MiB of text and their keys at most 8 bytes each, so the refusal depends
  // on each entry being charged more than its characters.
  endsWith(R"({{$x := split "" .big}})", tooLarge);
  // The counterpart within the limit: 1048576 bytes doubled are 2097152.
  EXPECT_EQ(render(R"({{replace "a" "bb" .big | len}})", big), "2097152");
}

}  // namespace
}  // namespace kestrune::tmpl
