/*
 * Renders Go-style templates against an InboundMessage and compares the printed text or the error
 * text. The tables that need a full message build it with sample(), wrap it in TemplateData and
 * pass the resulting value to render with a default TimeZone; the shorter tests pass the message
 * itself. Expected output follows Go's text/template, down to float formatting and the wording of
 * errors. The last test checks no output, just that broken input ends in a result or a well-formed
 * error.
 */
#include "gateway/render.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"

namespace kestrune::gateway {
namespace {

// The parse result is unwrapped without a check, so the text must be valid JSON with an object at
// the top.
json::Object object(std::string_view text) {
  return json::parse(text).value().get_object();
}

// Raw holds every JSON kind, including null, zero and empty containers, because the tables below
// check how each one prints and whether it counts as true. The instant is 2024-05-01 18:04:05 UTC
// plus 123 ms.
model::InboundMessage sample() {
  return {
      .Source = "webhook",
      .Channel = "ops",
      .Title = "FEUER <2> & mehr",
      .Message = "Rauch\n\"Keller\"",
      .Address = "Musterstraße 1",
      .Priority = -5,
      .Tags = {"a", "b c"},
      .Raw = object(R"({"id":1234567,"n":42,"small":0.0001,"tiny":0.00001,"big":1e21,"t":true,"f":false,)"
                    R"("nul":null,"s":"x<y","obj":{"b":"x","a":1,"inner":{"z":[]}},"arr":[1,"x",true,null],)"
                    R"("emptyObj":{},"emptyArr":[],"zero":0})"),
      .ReceivedAt = {.seconds = 1714586645, .nanos = 123000000}};
}

TEST(Render, PrintsEachMessageField) {
  struct Case {
    const char* text;
    const char* want;
  };
  // JSON numbers print like Go floats: 42 stays plain but 1234567 becomes 1.234567e+06, and 0.0001
  // stays plain while 0.00001 becomes 1e-05. Map keys come out sorted, so obj, written b, a,
  // inner, prints a first. A null field prints <no value> just like an absent one, yet a null
  // inside an array prints <nil>. In an if, null, zero and an empty object all take the else
  // branch.
  const Case cases[] = {
      {"{{.Source}}|{{.Channel}}|{{.Address}}", "webhook|ops|Musterstraße 1"},
      {"{{.Title}}", "FEUER <2> & mehr"},  // no escaping of any kind
      {"{{.Message}}", "Rauch\n\"Keller\""},
      {"{{.Priority}}", "-5"},
      {"{{.Tags}}", "[a b c]"},
      {"{{range .Tags}}<{{.}}>{{end}}", "<a><b c>"},
      {"{{.ReceivedAt}}", "2024-05-01 18:04:05.123 +0000 UTC"},
      {"{{.Raw.id}}", "1.234567e+06"},
      {"{{.Raw.n}}", "42"},
      {"{{.Raw.small}}", "0.0001"},
      {"{{.Raw.tiny}}", "1e-05"},
      {"{{.Raw.big}}", "1e+21"},
      {"{{.Raw.zero}}", "0"},
      {"{{.Raw.t}} {{.Raw.f}}", "true false"},
      {"{{.Raw.s}}", "x<y"},
      {"{{.Raw.obj}}", "map[a:1 b:x inner:map[z:[]]]"},
      {"{{.Raw.obj.a}}|{{.Raw.obj.inner.z}}", "1|[]"},
      {"{{.Raw.arr}}", "[1 x true <nil>]"},
      {"{{.Raw.emptyObj}}|{{.Raw.emptyArr}}", "map[]|[]"},
      {"{{.Raw.unit}}", "<no value>"},
      {"{{.Raw.nul}}", "<no value>"},
      {"{{if .Raw.unit}}x{{end}}", ""},
      {"{{if .Raw.nul}}x{{else}}y{{end}}", "y"},
      {"{{if .Raw.zero}}x{{else}}y{{end}}", "y"},
      {"{{if .Raw.emptyObj}}x{{else}}y{{end}}", "y"},
      {"{{if .Raw.obj}}x{{end}}", "x"},
      {"{{if .Title}}{{.Title}}{{else}}ALARM{{end}}", "FEUER <2> & mehr"},
      {"Einsatz: {{.Title}} ({{.Channel}})", "Einsatz: FEUER <2> & mehr (ops)"},
      {"plain text", "plain text"},
      {"", ""},
  };
  const model::InboundMessage message = sample();
  const TemplateData templateData(message);
  const tmpl::Value& data = templateData.value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The default TimeZone is what makes ReceivedAt print as +0000 UTC, whatever zone the machine
    // is set to.
    const auto got = render(c.text, data, base::TimeZone());
    // Must stop here on failure, since the next line dereferences the result.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Render, PrintsEmptyFieldsOfABareMessage) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An unset Raw behaves as an empty map, so looking up a field in it is no error. An unset
  // ReceivedAt prints as the start of year 1, not as 1970.
  const Case cases[] = {
      {"{{.Priority}}", "0"},
      {"{{.Tags}}", "[]"},
      {"{{.Raw}}", "map[]"},
      {"{{.Raw.unit}}", "<no value>"},  // no raw fields at all
      {"[{{.Title}}]", "[]"},
      {"{{if .Title}}{{.Title}}{{else}}ALARM{{end}}", "ALARM"},
      {"{{.ReceivedAt}}", "0001-01-01 00:00:00 +0000 UTC"},
      {"{{if .ReceivedAt}}set{{end}}", "set"},  // an instant is never empty
  };
  const model::InboundMessage bare{.Source = "ntfy"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = render(c.text, bare);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Render, ReportsParseAndExecutionErrorsOfTemplateM) {
  struct Case {
    const char* text;
    const char* wantPrefix;
    const char* wantPart;
  };
  // Parse errors carry just the line, as in "m:1: ", while execution errors add a column counted
  // from 0 and the failing expression. In {{.Raw.a.b}} column 6 is the dot before a. A missing key
  // alone is no error, but reading a field of it is: .Raw.a would print <no value>, .Raw.a.b
  // fails.
  const Case cases[] = {
      {"{{.Title", "template: m:1: ", "unclosed action"},
      {"{{if .Title}}x", "template: m:1: ", "unexpected EOF"},
      {"{{frobnicate}}", "template: m:1: ", "function \"frobnicate\" not defined"},
      {"line\n{{end}}", "template: m:2: ", "unexpected {{end}}"},
      {"{{.Foo}}", "template: m:1:2: executing \"m\" at <.Foo>: ",
       "can't evaluate field Foo in type model.InboundMessage"},
      {"{{.Raw.a.b}}", "template: m:1:6: executing \"m\" at <.Raw.a.b>: ", "nil pointer evaluating"},
      {"{{.Raw.nul.b}}", "template: m:1:", "nil pointer evaluating"},
      {"{{.Raw.s.b}}", "template: m:1:", "can't evaluate field b"},
      {"{{.Title.x}}", "template: m:1:", "can't evaluate field x in type string"},
  };
  const model::InboundMessage message = sample();
  const TemplateData templateData(message);
  const tmpl::Value& data = templateData.value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = render(c.text, data, base::TimeZone());
    ASSERT_FALSE(got) << "rendered: " << *got;
    const std::string& text = got.error().text();
    EXPECT_TRUE(text.starts_with(c.wantPrefix)) << text;
    EXPECT_NE(text.find(c.wantPart), std::string::npos) << text;
  }
}

TEST(Render, TakesRawFieldsNestedAsDeepAsTheReaderAllows) {
  // Every pass of the loop opens two levels, an array and an object, and the outer object adds
  // one. Halving kMaxDepth - 1 therefore keeps the total at or below kMaxDepth: a limit of 100
  // would give 49 pairs and 99 levels.
  const size_t depth = json::kMaxDepth - 1;
  std::string text = R"({"deep":)";
  for (size_t i = 0; i < depth / 2; ++i) text += R"([{"k":)";
  text += "1";
  for (size_t i = 0; i < depth / 2; ++i) text += "}]";
  text += "}";
  const model::InboundMessage m{.Raw = object(text)};
  // The outermost array has one element, so len gives 1 however deep the nesting goes.
  const auto got = render("{{if .Raw.deep}}{{len .Raw.deep}}{{end}}", m);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "1");
  const auto printed = render("{{.Raw}}", m);
  // Printing the whole tree may also end in an error; the text is checked just when there is some.
  if (printed) {
    EXPECT_TRUE(printed->starts_with("map[deep:[map[k:[map[k:")) << printed->substr(0, 40);
  }
}

TEST(Render, GivesTextOrAnErrorForAnyInput) {
  // Hostile or broken texts: each must end in output or an error.
  const std::string deep = std::string(5000, '(');
  const std::string texts[] = {
      "{{",
      "}}",
      "{{}}",
      "{{end}}",
      "{{else}}",
      "{{/*",
      "{{/* x */}}",
      "{{- -}}",
      "{{define \"m\"}}x{{end}}",
      "{{template \"m\"}}",
      "{{block \"m\" .}}{{template \"m\" .}}{{end}}",
      "{{range .Raw}}{{.}}{{end}}",
      "{{range $k, $v := .Raw}}{{$k}}{{end}}",
      "{{index .Tags 5}}",
      "{{slice .Title 3 1}}",
      "{{len 3}}",
      "{{printf \"%*d\" 999999999 1}}",
      "{{printf \"%!\" 1 2}}",
      "{{.Priority | printf \"%d\" | len}}",
      "{{$x := 1}}{{$x = .}}{{$x.Title}}",
      "{{$undefined}}",
      "{{range 10}}{{end}}",
      "{{range $i := .Tags}}{{break}}{{end}}",
      "{{break}}",
      "{{with .Raw.arr}}{{index . 3}}{{end}}",
      "{{index .Raw.arr 9}}",
      "{{index .Raw \"s\" 1}}",
      "{{eq .Raw.arr .Raw.arr}}",
      "{{lt .Title 1}}",
      "{{html .Raw}}{{js .Raw}}{{urlquery .Raw}}",
      "\xff\xfe{{.Title}}\xc3",
      "{{\"\\xff\"}}",
      "{{" + deep + "}}",
      std::string(2000, '{'),
      "{{0x1p-2}} {{1e400}} {{'a'}} {{'\\u00e4'}}",
      "{{9223372036854775808}}",
      "{{nil}}",
      "{{.}}",
      "{{$}}",
  };
  const model::InboundMessage message = sample();
  const TemplateData templateData(message);
  const tmpl::Value& data = templateData.value();
  for (const std::string& text : texts) {
    // Cut to 80 characters because some of the texts are thousands of characters long.
    SCOPED_TRACE(text.substr(0, 80));
    const auto got = render(text, data, base::TimeZone());
    // Either outcome passes, so a crash, a hang or an error without the template prefix is what
    // this loop can catch.
    if (!got) {
      EXPECT_TRUE(got.error().text().starts_with("template: m:")) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace kestrune::gateway
