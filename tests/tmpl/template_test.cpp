/*
 * Drives the template engine from source text to output and compares the result, or the exact
 * error text, with what is expected. Most tests are tables of template and wanted string, run
 * through one helper against a shared message whose Raw field holds nested JSON-like data.
 * Failures come back as text starting with "ERROR: ", so a table can mix successes and errors.
 * Later tests build their own data to reach the limits on nesting, steps, output and function
 * texts, then print data nested 100000 levels deep on a small stack. The last two share one parsed
 * template between threads and feed randomly assembled templates through parse and execute.
 */
#include "tmpl/template.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tmpl/fixtures.h"

namespace kestrune::tmpl {
namespace {

using List = Value::List;
using Map = Value::Map;

// A message as the gateway hands it over, with a Raw object covering every kind of JSON value.
Value message(Value raw) {
  // The nanoseconds show up in printed output as the fraction ".123", so changing them breaks the
  // expected text of each test that prints ReceivedAt.
  base::Instant at;
  at.seconds = 1714586645;  // 2024-05-01T18:04:05Z
  at.nanos = 123000000;
  // Field order matters here: printing the whole record lists the values in this order. The empty
  // Address still takes its place, which is why the expected text has two blanks between
  // "Wohnhaus" and 4.
  return Value::record("model.InboundMessage", {{"Source", "ntfy"},
                                                {"Channel", "alarm"},
                                                {"Title", "Brand"},
                                                {"Message", "B3 Wohnhaus"},
                                                {"Address", ""},
                                                {"Priority", 4},
                                                {"Tags", List{"a", "b"}},
                                                {"Raw", std::move(raw)},
                                                {"ReceivedAt", at}});
}

// Key "a" is present but null, while names such as "x", "unit", "zz" and "missing" are absent on
// purpose; the tests rely on that difference. Numbers are doubles, as JSON numbers would be, so id
// prints as 1.234567e+06 and not 1234567. Adding a key changes the expected text of the cases that
// print all of Raw.
Value fixtureRaw() {
  return Map{{"a", Value()},
             {"l", List{1.0, Value(), "x", 2.5}},
             {"m", Map{{"z", 1.0}, {"b", List{true}}}},
             {"id", 1234567.0},
             {"n", 42.0},
             {"f", 0.5},
             {"neg", -3.0},
             {"small", 0.00001},
             {"big", 1e21},
             {"empty", List{}},
             {"html", "<b>\"Tom\" & 'Jerry'</b>"}};
}

// Built once on first use and then only read. The language makes the initialisation of a
// function's static thread-safe, so the test that calls this from eight threads needs no lock.
const Value& fixture() {
  static const Value data = message(fixtureRaw());
  return data;
}

// The output, or "ERROR: " and the error text; every error is the template's (or its data's) fault.
std::string render(std::string_view text, const Value& data, Options options = {.missingKeyZero = true}) {
  return testing::render(text, data, {}, options);
}

// One table row. The wanted string is either the full output or "ERROR: " with the complete
// message, so the wording and position of errors are pinned as strictly as normal output.
struct Case {
  std::string text;
  std::string want;
};

// Runs with missingKeyZero on unless the caller says otherwise, which decides how field access
// below an absent key behaves.
void expectAll(const std::vector<Case>& cases, const Value& data = fixture(),
               Options options = {.missingKeyZero = true}) {
  for (const Case& c : cases) {
    // Adds the template text to a failure message, since the line number alone would point at this
    // loop for each row.
    SCOPED_TRACE(c.text);
    // A non-fatal check, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(render(c.text, data, options), c.want);
  }
}

// A null prints differently by position: alone it is "<no value>", inside a list or map it is
// "<nil>". Map entries print sorted by key, so "m", built as z then b, comes out as map[b:[true]
// z:1].
TEST(Template, PrintsEachKindOfValue) {
  expectAll({
      {"{{.Source}} {{.Channel}} {{.Title}} {{.Message}}|{{.Address}}|", "ntfy alarm Brand B3 Wohnhaus||"},
      {"{{.Priority}} {{.Tags}}", "4 [a b]"},
      {"{{.ReceivedAt}}", "2024-05-01 18:04:05.123 +0000 UTC"},
      // Doubles in the shortest form that reads back, exponent form from 1e6 and below 1e-4.
      {"{{.Raw.id}} {{.Raw.n}} {{.Raw.f}} {{.Raw.neg}} {{.Raw.small}} {{.Raw.big}}",
       "1.234567e+06 42 0.5 -3 1e-05 1e+21"},
      {"{{.Raw.l}} {{.Raw.m}} {{.Raw.empty}}", "[1 <nil> x 2.5] map[b:[true] z:1] []"},
      {"{{.Raw.html}}", "<b>\"Tom\" & 'Jerry'</b>"},  // no escaping in plain mode
      {"{{.Raw.a}} {{.Raw.unit}}", "<no value> <no value>"},
      {"{{true}} {{false}} {{1.0}} {{-0.0}} {{100000.0}} {{1000000.0}} {{0.0001}}",
       "true false 1 -0 100000 1e+06 0.0001"},
      {"{{.}}",
       "{ntfy alarm Brand B3 Wohnhaus  4 [a b] map[a:<nil> big:1e+21 empty:[] f:0.5 html:<b>\"Tom\" & "
       "'Jerry'</b> id:1.234567e+06 l:[1 <nil> x 2.5] m:map[b:[true] z:1] n:42 neg:-3 small:1e-05] "
       "2024-05-01 18:04:05.123 +0000 UTC}"},
  });
  // With no data at all the dot is an empty value, and it prints like a missing member instead of
  // failing.
  EXPECT_EQ(render("{{.}}", Value()), "<no value>");
  EXPECT_EQ(render("{{.Raw.x}}", message(Map{})), "<no value>");
  EXPECT_EQ(render("", fixture()), "");
}

// In the long falsy case each condition prints its own digit, so "789" means that only the
// instant, the whole record and -3 counted as true. In the "else with" case the expected "x" is
// not the literal of the first branch: .Raw.empty is falsy, so the dot becomes .Raw.l and its
// element 2 is the text "x".
TEST(Template, Conditionals) {
  expectAll({
      {"{{if .Title}}{{.Title}}{{else}}ALARM{{end}}", "Brand"},
      {"{{if .Address}}{{.Address}}{{else}}ALARM{{end}}", "ALARM"},
      {"{{if .Raw.unit}}x{{end}}", ""},
      {"{{if .Raw.a}}a{{else if .Raw.empty}}e{{else if .Raw.m}}m{{else}}none{{end}}", "m"},
      {"{{if .Raw.a}}a{{else if .Raw.empty}}e{{else}}none{{end}}", "none"},
      // Falsy: false, 0, empty text, empty list or map, no value. Instants and records are never empty.
      {"{{if false}}1{{end}}{{if 0}}2{{end}}{{if 0.0}}3{{end}}{{if \"\"}}4{{end}}{{if .Raw.empty}}5{{end}}"
       "{{if .Raw.a}}6{{end}}{{if .ReceivedAt}}7{{end}}{{if .}}8{{end}}{{if .Raw.neg}}9{{end}}",
       "789"},
      {"{{with .Raw.m}}{{.z}}{{else}}no{{end}}", "1"},
      {"{{with .Raw.zz}}{{.z}}{{else}}no{{end}}", "no"},
      {"{{with .Raw.empty}}x{{else with .Raw.l}}{{index . 2}}{{end}}", "x"},
      {"{{with .Raw.empty}}x{{else with .Raw.zz}}y{{else}}none{{end}}", "none"},
      {"{{if .Title}}a{{else with .Raw.m}}{{.z}}{{end}}{{end}}", "a"},
      {"{{with $x := .Title}}{{$x}}{{.}}{{end}}", "BrandBrand"},
      {"{{if $x := .Title}}{{$x}}{{end}}", "Brand"},
  });
}

// A single loop variable receives the element, two receive index or key and then element, and maps
// are walked in key order. Counting to an integer yields 0 up to one less, so range 3 prints 012,
// and it allows only one variable. Columns in error positions start at 0: in "{{range $i, $e :=
// 5}}" the 5 sits at offset 18.
TEST(Template, RangeOverListsMapsAndIntegers) {
  expectAll({
      {"{{range .Tags}}<{{.}}>{{end}}", "<a><b>"},
      {"{{range $i, $e := .Raw.l}}{{$i}}={{$e}},{{end}}", "0=1,1=<no value>,2=x,3=2.5,"},
      {"{{range $e := .Tags}}{{$e}}{{end}}", "ab"},
      {"{{range $k, $v := .Raw.m}}{{$k}}:{{$v}};{{end}}", "b:[true];z:1;"},
      {"{{range .Raw.m}}{{.}}{{end}}", "[true]1"},
      {"{{range .Raw.empty}}x{{else}}none{{end}}", "none"},
      {"{{range .Raw.missing}}x{{else}}none{{end}}", "none"},
      {"{{range $i, $e := .Raw.l}}{{if eq $i 2}}{{break}}{{end}}{{$e}}{{end}}", "1<no value>"},
      {"{{range $i, $e := .Raw.l}}{{if eq $i 1}}{{continue}}{{end}}{{$e}}{{end}}", "1x2.5"},
      {"{{range 3}}{{.}}{{end}}|{{range $i := 2}}{{$i}}{{end}}|{{range 0}}x{{else}}none{{end}}",
       "012|01|none"},
      {"{{range .Tags}}{{$.Source}}{{end}}", "ntfyntfy"},
      {"{{range .Tags}}{{range $.Tags}}{{.}}{{end}}{{break}}{{end}}", "ab"},
      {"{{range .Raw.f}}x{{end}}",
       "ERROR: template: m:1:12: executing \"m\" at <.Raw.f>: range can't iterate over 0.5"},
      {"{{range $i, $e := 5}}{{end}}",
       "ERROR: template: m:1:18: executing \"m\" at <5>: can't use 5 to iterate over more than one variable"},
  });
}

// ":=" declares a new variable in the current block, while "=" changes the existing one. Hence the
// inner $x of 2 is gone after its end and the third case prints 21, whereas the assignment inside
// range survives the loop and leaves "b". A piped value becomes the last argument, so "a" | printf
// "%s-%s" "b" gives b-a.
TEST(Template, VariablesAndPipelines) {
  expectAll({
      {"{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"{{$x := \"a\"}}{{range .Tags}}{{$x = .}}{{end}}{{$x}}", "b"},
      {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{$x := .Raw}}{{$x.m.z}} {{$.Title}} {{(.Raw).m.z}}", "1 Brand 1"},
      {"{{.Title | printf \"%s!\" | printf \"[%s]\"}}", "[Brand!]"},
      {"{{\"a\" | printf \"%s-%s\" \"b\"}}", "b-a"},
      {"{{.Title | len}} {{.Title |}}", "5 Brand"},
      {"{{(len .Tags)}} {{(index .Raw.l 0)}}", "2 1"},
  });
}

// and yields its first falsy operand or else the last one, or the first truthy one or else the
// last; neither turns it into a boolean. Texts are measured and indexed in bytes: len "héllo" is
// 6, and index "abc" 1 is 98. print puts a blank between two neighbours only if neither is a
// string, so 1 2 "a" 3 4 becomes "1 2a3 4". eq with several operands is true if the first equals
// one of the others.
TEST(Template, BuiltinFunctions) {
  expectAll({
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}} {{not 0}} {{not .Title}}",
       "0 2 x  true false"},
      {"{{.Title | and 1}} {{0 | or 0}}", "Brand 0"},
      // and/or stop at the deciding operand, so the failing chain is never evaluated.
      {"{{and .Raw.x .Raw.x.y}} {{or .Title .Raw.x.y}}", "<no value> Brand"},
      {"{{len .Tags}} {{len .Raw.m}} {{len \"héllo\"}}", "2 2 6"},
      {"{{index .Raw.m \"z\"}} {{index .Raw.m \"q\"}} {{index .Raw.l 2}} {{index \"abc\" 1}} {{index "
       ".Raw.m.b 0}} "
       "{{index .Raw.l}}",
       "1 <no value> x 98 true [1 <nil> x 2.5]"},
      {"{{slice .Raw.l 1 3}} {{slice \"abcdef\" 2}} {{slice \"abcdef\" 1 3}} {{slice .Raw.l}} {{slice .Raw.l "
       "1 2 3}}",
       "[<nil> x] cdef bc [1 <nil> x 2.5] [<nil>]"},
      {"{{eq 1 1 2}} {{eq 1 2 3}} {{eq \"a\" \"a\"}} {{eq .Raw.x nil}} {{eq nil nil}} {{eq .Raw.x 1}}",
       "true false true true true false"},
      {"{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{eq .ReceivedAt .ReceivedAt}}",
       "true true true true false true"},
      {"{{if eq .Source \"ntfy\" \"gotify\"}}src{{end}}{{if ge .Priority 3}} high{{end}}", "src high"},
      {"{{print 1 2 \"a\" 3 4}}|{{print 1.5 true nil \"x\" .Tags}}|{{print}}",
       "1 2a3 4|1.5 true <nil>x[a b]|"},
      {"{{println 1 \"a\" .Raw.x}}", "1 a <nil>\n"},
      {"{{html .Raw.html}}|{{html 1 .Raw.x}}|{{html \"\\x00\"}}",
       "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;|1&lt;no value&gt;|\uFFFD"},
      {"{{js \"<a href=\\\"x\\\">'&=\\n\\u2028é\\\\</a>\"}}",
       "\\u003Ca href\\u003D\\\"x\\\"\\u003E\\'\\u0026\\u003D\\u000A\\u2028é\\\\\\u003C/a\\u003E"},
      {"{{urlquery \"a b&c=d/é~\"}} {{urlquery .Raw.x}}", "a+b%26c%3Dd%2F%C3%A9~ %3Cno+value%3E"},
      {"{{\"x<\" | html | js}}", "x\\u0026lt;"},
  });
}

TEST(Template, FunctionErrors) {
  // A function call directly after the opening braces starts at offset 2, so these rows share the
  // position 1:2. Errors raised inside a function quote the whole call, while a wrong argument
  // count quotes just the function name. The two printf rows spell out their own prefix because a
  // bad format argument is reported at the argument, offset 9.
  const std::string at = "ERROR: template: m:1:2: executing \"m\" at <";
  expectAll({
      {"{{index .Tags 5}}", at + "index .Tags 5>: error calling index: index out of range: 5"},
      {"{{index .Raw.l -1}}", at + "index .Raw.l -1>: error calling index: index out of range: -1"},
      {"{{index .Raw.m 1}}",
       at + "index .Raw.m 1>: error calling index: value has type int; should be string"},
      {"{{index .Raw.l 1.0}}",
       at + "index .Raw.l 1.0>: error calling index: cannot index slice/array with type float64"},
      {"{{index nil 1}}", at + "index nil 1>: error calling index: index of untyped nil"},
      {"{{index .Raw.l 1 0}}", at + "index .Raw.l 1 0>: error calling index: index of nil pointer"},
      {"{{index . 1}}",
       at + "index . 1>: error calling index: can't index item of type model.InboundMessage"},
      {"{{slice .Raw.l 3 1}}", at + "slice .Raw.l 3 1>: error calling slice: invalid slice index: 3 > 1"},
      {"{{slice .Raw.l 1 5}}", at + "slice .Raw.l 1 5>: error calling slice: index out of range: 5"},
      {"{{slice \"abc\" 1 2 3}}",
       at + "slice \"abc\" 1 2 3>: error calling slice: cannot 3-index slice a string"},
      {"{{slice 3 1}}", at + "slice 3 1>: error calling slice: can't slice item of type int"},
      {"{{len 3}}", at + "len 3>: error calling len: len of type int"},
      {"{{len .Raw.x}}", at + "len .Raw.x>: error calling len: len of nil pointer"},
      {"{{len}}", at + "len>: wrong number of args for len: want 1 got 0"},
      {"{{and}}", at + "and>: wrong number of args for and: want at least 1 got 0"},
      {"{{not 1 2}}", at + "not>: wrong number of args for not: want 1 got 2"},
      {"{{eq .Priority 4.0}}", at + "eq .Priority 4.0>: error calling eq: incompatible types for comparison"},
      {"{{eq 1}}", at + "eq 1>: error calling eq: missing argument for comparison"},
      {"{{eq .Tags .Tags}}", at + "eq .Tags .Tags>: error calling eq: non-comparable type []interface {}"},
      {"{{lt true false}}", at + "lt true false>: error calling lt: invalid type for comparison"},
      {"{{lt 1 2.0}}", at + "lt 1 2.0>: error calling lt: incompatible types for comparison"},
      {"{{printf 3}}", "ERROR: template: m:1:9: executing \"m\" at <3>: expected string; found 3"},
      {"{{printf .Priority}}",
       "ERROR: template: m:1:9: executing \"m\" at <.Priority>: wrong type for value; "
       "expected string; got int"},
  });
}

// A star takes its width or precision from the operands before the value itself: "%*d" with 5 and
// 1 prints 1 in five columns, and "%.*f" with 2 and 3.14159 prints 3.14. Zero padding counts the
// sign, so %05d of -42 is -0042, and a minus flag switches it off. A zero printed with precision 0
// leaves no digits, only the padding of its width. A verb that does not fit its operand is no
// execution error; the mismatch appears in the output.
TEST(Template, Printf) {
  expectAll({
      {R"({{printf "%s|%d|%v|%q|%t|%c|%%" "a" -5 .Tags "a\"b" true 233}})", "a|-5|[a b]|\"a\\\"b\"|true|é|%"},
      {R"({{printf "%x|%X|% x|%#x|%x|%X|%o|%#o|%b|%O" "hi" "hi" "hi" "hi" 255 -255 8 8 5 8}})",
       "6869|6869|68 69|0x6869|ff|-FF|10|010|101|0o10"},
      {R"({{printf "%5s|%-5s|%05d|%-05d|%+d|% d|%#08x|%5.1f|%05.1f|%-8.3s|" "ab" "ab" -42 -42 5 5 255 -2.5 -2.5 "abcdef"}})",
       "   ab|ab   |-0042|-42  |+5| 5|0x000000ff| -2.5|-02.5|abc     |"},
      {R"({{printf "%.2s|%5.1q|%q|%U|%#U|%+q|%#q" "héllo" "héllo" 39 233 233 "é" "ab"}})",
       "hé|  \"h\"|'\\''|U+00E9|U+00E9 'é'|\"\\u00e9\"|`ab`"},
      {R"({{printf "%e|%.3g|%g|%G|%f|%.0f|%08.3f|%+.2e|% g" 1234567.0 1234.5678 0.00001 1e21 1.5 2.5 -3.14159 1.0 2.0}})",
       "1.234567e+06|1.23e+03|1e-05|1E+21|1.500000|2|-003.142|+1.00e+00| 2"},
      {R"({{printf "%v %v %g %.2g %.10g %.2v %+v" 1e6 123456.0 100000.0 123.0 123456.0 3.14159 1.5}})",
       "1e+06 123456 100000 1.2e+02 123456 3.1 1.5"},
      {R"({{printf "%*d|%-*d|%.*f|%.0d|%5.0d|" 5 1 5 2 2 3.14159 0 0}})", "    1|2    |3.14||     |"},
      {R"({{printf "%+v|%d" . .Raw.m}})",
       "{Source:ntfy Channel:alarm Title:Brand Message:B3 Wohnhaus Address: Priority:4 Tags:[a b] "
       "Raw:map[a:<nil> "
       "big:1e+21 empty:[] f:0.5 html:<b>\"Tom\" & 'Jerry'</b> id:1.234567e+06 l:[1 <nil> x 2.5] "
       "m:map[b:[true] "
       "z:1] n:42 neg:-3 small:1e-05] ReceivedAt:2024-05-01 18:04:05.123 +0000 "
       "UTC}|map[%!d(string=b):[%!d(bool=true)] "
       "%!d(string=z):%!d(float64=1)]"},
      // Operand mismatches are written into the text, as fmt does.
      {R"({{printf "%d %s %v" nil nil nil}})", "%!d(<nil>) %!s(<nil>) <nil>"},
      {R"({{printf "%d" 1.5}}{{printf "%s" 1}}{{printf "%5z" 3}})",
       "%!d(float64=1.5)%!s(int=1)%!z(int=    3)"},
      {R"({{printf "%d %d" 1}}|{{printf "%d" 1 2 "x"}}|{{printf "abc%"}}|{{printf "%*d" "x" 4}})",
       "1 %!d(MISSING)|1%!(EXTRA int=2, string=x)|abc%!(NOVERB)|%!(BADWIDTH)4"},
      {R"({{printf "%s %d" .ReceivedAt .Raw.l}})",
       "2024-05-01 18:04:05.123 +0000 UTC [%!d(float64=1) <nil> %!d(string=x) %!d(float64=2.5)]"},
  });
}

TEST(Template, TrimMarkersCommentsAndConstants) {
  expectAll({
      {"a  {{- 1 -}}  b", "a1b"},
      {"a {{-1}} b", "a -1 b"},  // without a blank the minus belongs to the number
      {"a\n  {{- \"x\" -}}\n  b", "axb"},
      {"a  {{- /* c */ -}}  b|{{/* multi\nline */}}x", "ab|x"},
      {"{{\"a\"}}{{- /* x */}} {{\"b\"}}", "a b"},
      {"{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-5}} {{+5}} {{1e3}} {{0x1p-2}} {{.5}}",
       "31 15 15 5 1000 -5 5 1000 0.25 0.5"},
      {R"({{'\n'}} {{'\x41'}} {{'\u00e9'}} {{'é'}} {{"\u00e9\x41\101\t|"}} {{`a\nb`}})",
       "10 65 233 233 éAA\t| a\\nb"},
      {"{{`a\r\nb`}}", "a\nb"},
      {"{{\"a\" -}}\n\n{{- \"b\"}}", "ab"},
      {"{{ .Title }}{{\t.Title\t}}{{\n.Title\n}}", "BrandBrandBrand"},
  });
}

TEST(Template, ParseErrors) {
  // Parse errors name only a line, with no column and no "executing" part, unlike errors raised
  // while rendering. Parsing stops at the first error, so a row with several bad pieces reports
  // the first one.
  const std::string at = "ERROR: template: m:1: ";
  expectAll({
      {"{{.Title", at + "unclosed action"},
      {"{{.Title\n  ", "ERROR: template: m:2: unclosed action started at m:1"},
      {"{{if .Title}}x", at + "unexpected EOF"},
      {"{{if .Title}}\nx", "ERROR: template: m:2: unexpected EOF"},
      {"{{end}}", at + "unexpected {{end}}"},
      {"{{else}}", at + "unexpected {{else}}"},
      {"{{if .Title}}a{{else}}b{{else}}c{{end}}", at + "expected end; found {{else}}"},
      {"{{if}}{{end}}", at + "missing value for if"},
      {"{{}}", at + "missing value for command"},
      {"{{break}}", at + "{{break}} outside {{range}}"},
      {"{{range .Tags}}{{else}}{{continue}}{{end}}", at + "{{continue}} outside {{range}}"},
      {"{{range .Tags}}{{break 1}}{{end}}", at + "unexpected \"1\" in {{break}}"},
      {"{{end x}}", at + "unexpected \"x\" in end"},
      {"{{foo}}", at + "function \"foo\" not defined"},
      {"{{template \"x\"}}", at + "function \"template\" not defined"},
      {"{{$x}}", at + "undefined variable \"$x\""},
      {"{{$x = 3}}", at + "undefined variable \"$x\""},
      {"{{if .Title}}{{$x := 1}}{{end}}{{$x}}", at + "undefined variable \"$x\""},
      {"{{range $a, $b, $c := .Tags}}{{end}}", at + "too many declarations in range"},
      {"{{if $a, $b := .Tags}}{{end}}", at + "too many declarations in if"},
      {"{{range $a, 3 := .Tags}}{{end}}", at + "range can only initialize variables"},
      {"{{.Title ,}}", at + "unexpected \",\" in operand"},
      {"{{.Title | | len}}", at + "unexpected \"|\" in command"},
      {"{{\"a\" | 3}}", at + "non executable command in pipeline stage 2"},
      {"{{\"abc\".x}}", at + "unexpected . after term \"\\\"abc\\\"\""},
      {"{{3.x}}", at + "bad number syntax: \"3.x\""},
      {"{{.x!}}", at + "bad character U+0021 '!'"},
      {"{{len\"x\"}}", at + "bad character U+0022 '\"'"},
      {"{{(.Title}}", at + "unclosed left paren"},
      {"{{.Title)}}", at + "unexpected right paren U+0029 ')'"},
      {"{{\"abc}}", at + "unterminated quoted string"},
      {"{{`abc}}", at + "unterminated raw quoted string"},
      {"{{'a}}", at + "unterminated character constant"},
      {"{{'ab'}}", at + "malformed character constant: 'ab'"},
      {"{{\"\\q\"}}", at + "invalid quoted string \"\\q\""},
      {"{{ @ }}", at + "unexpected \"@\" in command"},
      {"{{\x01}}", at + "unrecognized character in action: U+0001"},
      {"{{/* c", at + "unclosed comment"},
      {"{{/* c */ x}}", at + "comment ends before closing delimiter"},
      {"{{a:b}}", at + "function \"a\" not defined"},
      {"{{$x :y}}", at + "expected :="},
      {"{{1e400}} ", at + "illegal number syntax: \"1e400\""},
      {"{{0x}} {{1__0}} {{0x1.8}} {{09}}", at + "illegal number syntax: \"0x\""},
      {"{{99999999999999999999}}", at + "integer overflow: \"99999999999999999999\""},
      {"{{1i}}", at + "bad number syntax: \"1i\""},
  });
}

TEST(Template, ExecutionErrors) {
  // Only the line is fixed here, since the column differs per row. For a chain of fields the
  // position is that of the second field, not of the one that failed: .Raw.a.b fails at b but
  // reports 6, the offset of ".a". A lone field reports its own offset, and columns start again at
  // 0 on each line.
  const std::string at = "ERROR: template: m:1:";
  expectAll({
      {"{{.Foo}}",
       at + "2: executing \"m\" at <.Foo>: can't evaluate field Foo in type model.InboundMessage"},
      {"x\n  {{.Foo}}",
       "ERROR: template: m:2:4: executing \"m\" at <.Foo>: can't evaluate field Foo in type "
       "model.InboundMessage"},
      {"{{.Raw.a.b}}", at + "6: executing \"m\" at <.Raw.a.b>: nil pointer evaluating interface {}.b"},
      {"{{.Raw.missing.b}}",
       at + "6: executing \"m\" at <.Raw.missing.b>: nil pointer evaluating interface {}.b"},
      {"{{.Raw.n.b}}", at + "6: executing \"m\" at <.Raw.n.b>: can't evaluate field b in type interface {}"},
      {"{{.Title.x}}", at + "8: executing \"m\" at <.Title.x>: can't evaluate field x in type string"},
      // Times have the methods Format, Local, UTC and Unix, and no fields.
      {"{{.ReceivedAt.Offset}}",
       at + "13: executing \"m\" at <.ReceivedAt.Offset>: can't evaluate field Offset in type time.Time"},
      {"{{.Title \"a\"}}",
       at + "2: executing \"m\" at <.Title>: Title has arguments but cannot be invoked as function"},
      {"{{.Raw.m \"a\"}}", at + "6: executing \"m\" at <.Raw.m>: m is not a method but has arguments"},
      {"{{. \"a\"}}", at + "2: executing \"m\" at <.>: can't give argument to non-function ."},
      {"{{nil}}", at + "2: executing \"m\" at <nil>: nil is not a command"},
      {"{{9223372036854775808}}",
       at + "2: executing \"m\" at <9223372036854775808>: 9223372036854775808 overflows int"},
      // Partial output is dropped.
      {"some text {{.Title}} {{.Foo}}", at +
                                            "23: executing \"m\" at <.Foo>: can't evaluate field Foo in type "
                                            "model.InboundMessage"},
  });
  // Variables and parenthesised pipelines hold plain values: no value passes through field access.
  expectAll({{"{{(.Raw.a).b}}|{{$x := .Raw.a}}{{$x.b}}", "<no value>|<no value>"}});
}

TEST(Template, MissingKeyModes) {
  // Without missingKeyZero a missing member is invalid, and field access on it yields no value again.
  const Options plain{};
  // Both the absent key itself and a field below it render as "<no value>" in this mode.
  EXPECT_EQ(render("{{.Raw.missing.b}}|{{.Raw.missing}}", fixture(), plain), "<no value>|<no value>");
  // A key that exists with a null value is not a missing key, so going below it is an error even
  // without missingKeyZero.
  EXPECT_EQ(render("{{.Raw.a.b}}", fixture(), plain),
            "ERROR: template: m:1:6: executing \"m\" at <.Raw.a.b>: nil pointer evaluating interface {}.b");
  // The same absent key with missingKeyZero on, the helper's default, acts like a present null and
  // fails the same way.
  EXPECT_EQ(
      render("{{.Raw.missing.b}}", fixture()),
      "ERROR: template: m:1:6: executing \"m\" at <.Raw.missing.b>: nil pointer evaluating interface {}.b");
}

// Only the output of actions is escaped; the markup written in the template itself passes through
// unchanged.
TEST(Template, HTMLEscapingMode) {
  const Options html{.htmlEscape = true};
  const Value page = Value("Login <fehlgeschlagen> & \"Tom's\"");
  EXPECT_EQ(render("<p class=\"err\">{{.}}</p>{{if .}}!{{end}}", page, html),
            "<p class=\"err\">Login &lt;fehlgeschlagen&gt; &amp; &#34;Tom&#39;s&#34;</p>!");
  // print first joins 1 and "<" without a blank, as one of them is a string, and the result is
  // escaped afterwards. The placeholder for a missing value is escaped too, so it cannot appear as
  // a tag in the page.
  EXPECT_EQ(render("{{print 1 \"<\"}} {{.Missing}}", Value(Map{}), html), "1&lt; &lt;no value&gt;");
  // HTML cannot carry a NUL character, so it is replaced by U+FFFD, just as the html function
  // does.
  EXPECT_EQ(render("<b>{{\"\\x00\"}}</b>", Value(), html), "<b>\uFFFD</b>");
}

// Each bound ends in an ordinary template error with a fixed text. In the doubling case $x starts
// with 2 bytes and would reach 33554432 bytes after 24 rounds, so the 100 rounds cannot finish
// within the budget.
TEST(Template, BoundsHoldForHostileTemplates) {
  // Nesting is bounded at parse time, whether by control structures or parentheses.
  std::string ifs;
  // None of these blocks is closed, yet the depth error is expected and not "unexpected EOF": the
  // bound has to act while descending, before the parser reaches the end of the text.
  for (int i = 0; i < 150; ++i) ifs += "{{if 1}}";
  EXPECT_EQ(render(ifs, Value()), "ERROR: template: m:1: nesting deeper than 100 levels");
  // This text is balanced and would be valid apart from its depth. A parser that used a stack
  // frame per parenthesis without a bound could run out of stack here.
  std::string parens = "{{" + std::string(100000, '(') + "1" + std::string(100000, ')') + "}}";
  EXPECT_EQ(render(parens, Value()), "ERROR: template: m:1: nesting deeper than 100 levels");
  std::string deepOk;
  // 90 levels stay below the limit of 100, which shows that the bound does not refuse deep but
  // permitted templates.
  for (int i = 0; i < 90; ++i) deepOk += "{{with 1}}";
  deepOk += "x";
  for (int i = 0; i < 90; ++i) deepOk += "{{end}}";
  EXPECT_EQ(render(deepOk, Value()), "x");
  // Long else-if chains are flat, not nested.
  std::string chain = "{{if 0}}";
  // 1000 links are ten times the nesting limit, so counting each "else if" as a level would make
  // this template fail.
  for (int i = 0; i < 1000; ++i) chain += "{{else if 0}}";
  chain += "{{else}}end{{end}}";
  EXPECT_EQ(render(chain, Value()), "end");

  // The body is empty, so neither the output limit nor the text budget can end this loop; only the
  // step count does. This error carries no line or column.
  EXPECT_EQ(render("{{range 100000000}}{{end}}", Value()),
            "ERROR: template: m: execution exceeds 10000000 steps");
  // Each round writes 10 bytes, so the output limit of 4194304 is crossed in round 419431, long
  // before the loop is through.
  EXPECT_EQ(render("{{range 10000000}}xxxxxxxxxx{{end}}", Value()),
            "ERROR: template: m: output exceeds 4194304 bytes");
  // Doubling a text through a variable runs into the budget of texts built by functions.
  EXPECT_EQ(render("{{$x := \"ab\"}}{{range 100}}{{$x = print $x $x}}{{end}}{{len $x}}", Value()),
            "ERROR: template: m:1:34: executing \"m\" at <print>: texts handled by functions exceed 33554432 "
            "bytes");
  // eq builds no text, but the texts it reads count as well. Each comparison takes two operands of
  // 16384 bytes, so 4000 rounds would come to 131072000 bytes, almost four times the budget.
  EXPECT_EQ(
      render("{{range 4000}}{{if eq $.Raw.big $.Raw.big}}{{end}}{{end}}",
             message(Map{{"big", std::string(1 << 14, 'x')}})),
      "ERROR: template: m:1:19: executing \"m\" at <eq>: texts handled by functions exceed 33554432 bytes");
  // Widths and precisions beyond a million are refused, as are texts beyond the budget.
  EXPECT_EQ(render("{{printf \"%2000000d|%.2000000f\" 1 1.0}}", Value()),
            "%!(BADWIDTH)1|%!(BADPREC)1.000000");
  // Each width is exactly a million and therefore still accepted on its own. Forty of them would
  // make 40000000 bytes, so it is the size of the combined result that has to be refused.
  std::string wide = "{{printf \"";
  for (int i = 0; i < 40; ++i) wide += "%1000000d";
  wide += "\"";
  for (int i = 0; i < 40; ++i) wide += " 1";
  wide += "}}";
  // The message quotes the long call, so only its beginning and its end are compared.
  EXPECT_TRUE(
      render(wide, Value()).starts_with("ERROR: template: m:1:2: executing \"m\" at <printf \"%1000000d"));
  EXPECT_TRUE(render(wide, Value()).ends_with("1>: error calling printf: result exceeds 33554432 bytes"));
}

// The innermost list prints as "[]" and each of the 10000 rounds adds one bracket on either side:
// 2 + 2 * 10000 = 20002 characters.
TEST(Template, PrintsDeeplyNestedData) {
  Value deep = List{};
  for (int i = 0; i < 10000; ++i) deep = List{deep};
  const std::string out = render("{{.}}", deep);
  EXPECT_EQ(out.size(), 20002u);
  EXPECT_EQ(out.substr(0, 3), "[[[");
}

// Runs `body` on a thread of its own whose stack holds only `stackBytes`.
void runOnSmallStack(size_t stackBytes, std::function<void()> body) {
  // std::thread offers no way to choose a stack size, so the thread is made with pthreads
  // directly.
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only, and the calling test goes on. A caller
  // therefore has to check a result that stays empty if the body never ran, as the comparison of
  // onSmallStack does.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  // The lambda captures nothing so that it converts to the plain function pointer pthread_create
  // takes. The body reaches it through the void pointer instead.
  const auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  const int created = pthread_create(&thread, &attr, run, &body);
  // The attributes are needed only for the creation itself. Destroying them before the check on
  // created releases them on the failure path as well and does not affect the running thread.
  pthread_attr_destroy(&attr);
  ASSERT_EQ(created, 0);
  // The thread holds a pointer to the parameter body, so this function must not return before the
  // thread has ended. Joining also makes what the body wrote visible to the caller.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Sender data may nest deeper than any stack has frames for, so printing it must
// not take a frame per level: it succeeds on the main stack and on a small one alike.
TEST(Template, PrintsDataNestedDeeperThanAnyStackAllows) {
  constexpr size_t kDepth = 100000;
  Value lists = List{};
  Value maps = Map{};
  for (size_t i = 0; i < kDepth; ++i) {
    // Each round puts the previous list first and a 1 after it, which adds "[" in front and " 1]"
    // behind. The printer thus has to continue with a sibling after coming back from each nested
    // list.
    lists = List{lists, 1.0};
    maps = Map{{"k", maps}};
  }
  // The expected texts are built with loops from the outside in, so the test itself needs no
  // recursion to produce them.
  std::string wantLists;
  for (size_t i = 0; i < kDepth; ++i) wantLists += "[";
  wantLists += "[]";
  for (size_t i = 0; i < kDepth; ++i) wantLists += " 1]";
  std::string wantMaps;
  for (size_t i = 0; i < kDepth; ++i) wantMaps += "map[k:";
  wantMaps += "map[]" + std::string(kDepth, ']');
  const std::string wantRecord =
      "{ntfy alarm Brand B3 Wohnhaus  4 [a b] " + wantMaps + " 2024-05-01 18:04:05.123 +0000 UTC}";
  // Puts the deep map into the Raw field, so that a record around deeply nested data is covered
  // too.
  const Value record = message(maps);

  // Covers both ways to print: the first two go through an action's own output, the third through
  // the print function.
  const auto printAll = [&] {
    return std::vector<std::string>{render("{{.}}", lists), render("{{.}}", maps),
                                    render("{{print .}}", record)};
  };
  const std::vector<std::string> want{wantLists, wantMaps, wantRecord};
  // Runs on the normal stack first, so a wrong text can be told apart from a problem that only the
  // small stack causes.
  EXPECT_EQ(printAll(), want);
  std::vector<std::string> onSmallStack;
  // 256 KiB are 262144 bytes, less than 3 bytes for each of the 100000 levels, so any printing
  // with one frame per level would overflow.
  runOnSmallStack(size_t{256} << 10, [&] { onSmallStack = printAll(); });
  EXPECT_EQ(onSmallStack, want);
}

TEST(Template, SharesOneParsedTemplateAcrossThreads) {
  auto parsed =
      Template::parse("m", "{{.Title}}:{{range $i, $e := .Raw.l}}{{$i}}{{end}}:{{printf \"%05.1f\" .Raw.f}}",
                      Options{.missingKeyZero = true});
  // Must be fatal, because the next line dereferences the result.
  ASSERT_TRUE(parsed.has_value());
  const std::shared_ptr<const Template> shared = *parsed;
  std::vector<std::thread> threads;
  // One counter per thread: the threads write to different elements, so no lock or atomic is
  // needed. The vector must not be resized while they run.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while the threads run; a reference
    // would let them count into the wrong slot.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto out = shared->execute(fixture());
        // The list has four elements, so the range prints the indices 0123, and "%05.1f" pads 0.5
        // to five columns as 000.5. The check for a missing result comes first because only then
        // may out be dereferenced.
        if (!out || *out != "Brand:0123:000.5") ++failures[t];
      }
    });
  }
  // The counters may be read only after all threads are joined; until then a thread could still be
  // writing its own.
  for (std::thread& t : threads) t.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(Template, AnswersEveryScrambledTemplate) {
  // Fragments of the dialect glued together at random: every text must parse
  // or fail cleanly, and every parsed one must render or fail cleanly.
  const std::vector<std::string> fragments = {"{{",
                                              "}}",
                                              "{{-",
                                              "-}}",
                                              " ",
                                              "\n",
                                              ".",
                                              ".Title",
                                              ".Raw",
                                              ".a",
                                              "$",
                                              "$x",
                                              ":=",
                                              "=",
                                              "|",
                                              "(",
                                              ")",
                                              ",",
                                              "if",
                                              "else",
                                              "end",
                                              "range",
                                              "with",
                                              "break",
                                              "continue",
                                              "nil",
                                              "true",
                                              "1",
                                              "-2.5e3",
                                              "'c'",
                                              "\"s\"",
                                              "`r`",
                                              "printf",
                                              "\"%5.2f%x%q\"",
                                              "index",
                                              "slice",
                                              "len",
                                              "eq",
                                              "lt",
                                              "and",
                                              "or",
                                              "not",
                                              "html",
                                              "js",
                                              "urlquery",
                                              "print",
                                              "/*",
                                              "*/",
                                              "{{/* c */}}",
                                              "$x := .Raw",
                                              "{{range .Raw.l}}",
                                              "{{end}}",
                                              "{{else}}",
                                              "{{if .Raw.a}}",
                                              "{{with .Raw.m}}",
                                              "x",
                                              "\\",
                                              "\x01",
                                              "\xff"};
  // A fixed seed gives the same 20000 templates on each run, so a failure can be repeated.
  // Changing the seed, the generator or the fragment list changes all templates that follow.
  uint32_t state = 12345;
  const auto next = [&state] {
    // Unsigned arithmetic wraps at 32 bits by definition, which serves as the modulus of this
    // linear congruential generator. Its lowest bits repeat after very few steps, so the shift
    // drops them before callers take a remainder.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Between 1 and 12 fragments: short enough that a fair share still parses, long enough to
    // combine blocks, pipelines and stray delimiters.
    const uint32_t pieces = 1 + next() % 12;
    for (uint32_t p = 0; p < pieces; ++p) text += fragments[next() % fragments.size()];
    // Even rounds run with missingKeyZero and odd ones without, so both ways of treating absent
    // keys meet the random input.
    auto t = Template::parse("m", text, Options{.missingKeyZero = (i % 2) == 0});
    if (!t) {
      // The wording is not compared, only that the failure arrives as a template error naming "m".
      // The text is added to the message so that the template can be reproduced.
      EXPECT_TRUE(t.error().text().starts_with("template: m:")) << text;
      continue;
    }
    ++parsed;
    // Successful output is not compared either, since there is no expected value for random input;
    // what counts is that the call returns.
    auto out = (*t)->execute(fixture());
    if (!out) {
      EXPECT_TRUE(out.error().text().starts_with("template: m")) << text;
    }
  }
  // Keeps the test meaningful: if nearly all texts were rejected by the parser, the loop would
  // pass without exercising execution.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace kestrune::tmpl
