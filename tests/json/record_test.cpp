/*
 * Checks how structs are read from JSON and written back through a table of named fields. Each
 * struct below has such a table: writeRecord puts its members out in table order, and readRecord
 * fills the same members by name. Some tests judge a read by writing the result again and
 * comparing texts, so they rest on the writing rules that the first test pins down. The error
 * tests compare the whole message as well as the error kind.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::json {
namespace {

// Nested record, used as a plain member, as a list element and in an optional list, so that error
// paths such as child.n and children.name can be checked.
struct Inner {
  std::string Name;
  int64_t N = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string Text;
  bool Flag = false;
  int64_t Count = 0;
  double Ratio = 0;
  base::Instant At;
  std::vector<std::string> Words;
  std::vector<int64_t> Numbers;
  std::map<std::string, std::string> Labels;
  std::map<std::string, int64_t> Routes;
  // An optional member tells absent from empty: unset it is written as null, set but empty as []
  // or {}. The plain containers above are left out when empty.
  std::optional<std::vector<std::string>> MaybeWords;
  std::optional<std::map<std::string, std::string>> MaybeLabels;
  Inner Child;
  std::vector<Inner> Children;
  std::optional<std::vector<Inner>> MaybeChildren;
  Object Extra;
  Value Any;
  bool operator==(const Sample&) const = default;
};

// The argument carries only a type, so each record can have its own overload without an object
// being built. The table is static because it must outlive the call that hands it out.
Fields<Inner> recordFields(std::type_identity<Inner>) {
  static constexpr Field<Inner> fields[] = {
      field<&Inner::Name>("name"),
      field<&Inner::N>("n", Omit::WhenEmpty),
  };
  return fields;
}

// The line order in this table is the order of the written members. Moving a line, or changing its
// Omit flag, breaks the expected texts and kEmptyTail.
Fields<Sample> recordFields(std::type_identity<Sample>) {
  static constexpr Field<Sample> fields[] = {
      field<&Sample::Text>("text"),
      field<&Sample::Flag>("flag"),
      field<&Sample::Count>("count"),
      field<&Sample::Ratio>("ratio", Omit::WhenEmpty),
      field<&Sample::At>("at"),
      field<&Sample::Words>("words", Omit::WhenEmpty),
      field<&Sample::Numbers>("numbers", Omit::WhenEmpty),
      field<&Sample::Labels>("labels", Omit::WhenEmpty),
      field<&Sample::Routes>("routes", Omit::WhenEmpty),
      field<&Sample::MaybeWords>("maybe_words"),
      field<&Sample::MaybeLabels>("maybe_labels"),
      field<&Sample::Child>("child"),
      field<&Sample::Children>("children", Omit::WhenEmpty),
      field<&Sample::MaybeChildren>("maybe_children"),
      field<&Sample::Extra>("extra", Omit::WhenEmpty),
      field<&Sample::Any>("any", Omit::WhenEmpty),
  };
  return fields;
}

// The members every written Sample carries, after whatever comes before "at".
constexpr std::string_view kEmptyTail =
    R"("at":"0001-01-01T00:00:00Z","maybe_words":null,"maybe_labels":null,"child":{"name":""},"maybe_children":null})";

TEST(Record, WritesDeclaredOrderOmissionAndNull) {
  // Zero alone does not drop a member: count has no Omit flag and stays as 0, while ratio has one
  // and disappears.
  EXPECT_EQ(writeRecord(Sample{}), R"({"text":"","flag":false,"count":0,)" + std::string(kEmptyTail));

  Sample s;
  s.Text = "a<b";
  s.Count = -3;
  s.Ratio = 0.25;
  // Seconds since 1970 and nanoseconds: 1714586645 is 18:04:05 UTC on 1 May 2024, and 123000000 ns
  // comes out as .123 with the trailing zeros cut.
  s.At = {1714586645, 123000000};
  s.Numbers = {3, 1};
  // Numbers keep their order, 3 before 1, but a std::map sorts its keys, so "a" is written before
  // "b" although it was given second.
  s.Routes = {{"b", 2}, {"a", 1}};
  s.MaybeWords.emplace();
  s.MaybeLabels = {{{"k", "v"}}};
  s.Child = {"c", 7};
  s.MaybeChildren = {{{"x", 0}}};
  s.Extra["z"] = 1.0;
  s.Extra["a"] = Array{true, nullptr};
  s.Any = "free";
  EXPECT_EQ(writeRecord(s, Layout::Indented), R"({
  "text": "a\u003cb",
  "flag": false,
  "count": -3,
  "ratio": 0.25,
  "at": "2024-05-01T18:04:05.123Z",
  "numbers": [
    3,
    1
  ],
  "routes": {
    "a": 1,
    "b": 2
  },
  "maybe_words": [],
  "maybe_labels": {
    "k": "v"
  },
  "child": {
    "name": "c",
    "n": 7
  },
  "maybe_children": [
    {
      "name": "x"
    }
  ],
  "extra": {
    "a": [
      true,
      null
    ],
    "z": 1
  },
  "any": "free"
})");
}

TEST(Record, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the record written back, members before "at"
  };
  // The two limits of int64 show that count does not pass through a double, which would turn
  // 9223372036854775807 into 9223372036854775808. Names match in any letter case, so "Count":null
  // meets the same member as "count":5 and leaves the 5 in place.
  const Case cases[] = {
      {"exact names", R"({"text":"a","flag":true,"count":-9223372036854775808})",
       R"({"text":"a","flag":true,"count":-9223372036854775808,)"},
      {"names in any letter case", R"({"TEXT":"a","Flag":true,"cOUNT":9223372036854775807})",
       R"({"text":"a","flag":true,"count":9223372036854775807,)"},
      {"later duplicate wins", R"({"text":"a","Text":"b","count":1,"count":2})",
       R"({"text":"b","flag":false,"count":2,)"},
      {"null leaves empty", R"({"text":null,"flag":null,"count":null,"maybe_words":null})",
       R"({"text":"","flag":false,"count":0,)"},
      {"null after a value keeps a scalar", R"({"count":5,"Count":null})",
       R"({"text":"","flag":false,"count":5,)"},
      {"unknown members ignored", R"({"foo":1,"child":{"bar":[1]},"count":-0})",
       R"({"text":"","flag":false,"count":0,)"},
      {"integral doubles", R"({"ratio":5})", R"({"text":"","flag":false,"count":0,"ratio":5,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = readRecord<Sample>(c.text);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(writeRecord(*r), c.want + std::string(kEmptyTail));
  }
}

TEST(Record, ReadsEveryKind) {
  // The time is given with an offset: 20:04:05.5 at +02:00 is 18:04:05.5 UTC, which is what the
  // check below expects.
  const auto r = readRecord<Sample>(R"({
    "at": "2024-05-01T20:04:05.5+02:00",
    "words": ["x", "y"], "numbers": [1, -2],
    "labels": {"b": "1", "a": "2"}, "routes": {"7": 3},
    "maybe_words": [], "maybe_labels": {},
    "child": {"name": "c", "n": 4},
    "children": [{"name": "d"}, null],
    "maybe_children": [],
    "extra": {"n": 5, "deep": [1, {"x": 2}], "s": "t"},
    "any": [18446744073709551615, -1]
  })");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(base::formatRFC3339(r->At), "2024-05-01T18:04:05.5Z");
  EXPECT_EQ(r->Words, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->Numbers, (std::vector<int64_t>{1, -2}));
  EXPECT_EQ(r->Labels, (std::map<std::string, std::string>{{"a", "2"}, {"b", "1"}}));
  EXPECT_EQ(r->Routes.at("7"), 3);
  // An unset optional is unequal to any vector, so this also proves that [] set the member.
  EXPECT_EQ(r->MaybeWords, std::vector<std::string>{});
  EXPECT_EQ(r->MaybeLabels, (std::map<std::string, std::string>{}));
  EXPECT_EQ(r->Child, (Inner{"c", 4}));
  // A null element is not skipped. It becomes an Inner with default values and keeps its place in
  // the list.
  EXPECT_EQ(r->Children, (std::vector<Inner>{{"d", 0}, {"", 0}}));
  EXPECT_EQ(r->MaybeChildren, std::vector<Inner>{});
  // Free-form values hold every number as a double.
  EXPECT_TRUE(r->Extra.at("n").is_double());
  EXPECT_TRUE(r->Extra.at("deep").at(0).is_double());
  EXPECT_TRUE(r->Extra.at("deep").at(1).at("x").is_double());
  // 18446744073709551615 is 2^64 - 1, which a double cannot hold. The parsed value and the literal
  // here both round to 2^64.
  EXPECT_EQ(r->Any.at(0).get_double(), 18446744073709551615.0);
  EXPECT_TRUE(r->Any.at(1).is_double());

  // Reading the written text must give an equal record. The defaulted comparison covers all
  // members, so one lost on either way is noticed.
  const auto again = readRecord<Sample>(writeRecord(*r));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *r);
}

TEST(Record, FailsOnMismatchWithOneLine) {
  struct Case {
    std::string text, error;
  };
  // Paths join member names with dots and give no list index. An int64 must be written without
  // fraction or exponent: 1e2 fails although its value is whole, and the message shows it as 100.
  // Offsets count bytes from 0: the cut-off text is 8 bytes long, and in the last case the second
  // object starts at 13, after 12 bytes and a space.
  const Case cases[] = {
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 100 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"count":"5"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"text":5})", "json: cannot unmarshal number 5 into field text of type string"},
      {R"({"flag":"true"})", "json: cannot unmarshal string into field flag of type bool"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type number"},
      {R"({"child":{"n":true}})", "json: cannot unmarshal bool into field child.n of type int64"},
      {R"({"children":[{"name":[]}]})",
       "json: cannot unmarshal array into field children.name of type string"},
      {R"({"numbers":[1,2.5]})", "json: cannot unmarshal number 2.5 into field numbers of type int64"},
      {R"({"routes":{"a":"b"}})", "json: cannot unmarshal string into field routes of type int64"},
      {R"({"words":"x"})", "json: cannot unmarshal string into field words of type array"},
      {R"({"maybe_labels":[]})", "json: cannot unmarshal array into field maybe_labels of type object"},
      {R"({"extra":[1]})", "json: cannot unmarshal array into field extra of type object"},
      {R"({"at":5})", "json: cannot unmarshal number 5 into field at of type time"},
      {R"({"at":"yesterday"})", R"(json: field at: parsing time "yesterday" as RFC 3339: invalid syntax)"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"text":)", "json: incomplete JSON at offset 8"},
      {R"({"text":"a"} {})", "json: extra data at offset 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = readRecord<Sample>(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
  }
}

TEST(Record, RejectsUnknownMembersWhenAsked) {
  const ReadOptions strict{.rejectUnknown = true};
  struct Case {
    std::string text, error;
  };
  // The part after "in" is the path of the enclosing record, left out at the top level. The
  // unknown name is quoted with JSON escapes, so x"y appears as "x\"y".
  const Case cases[] = {
      {R"({"text":"a","foo":1})", R"(json: unknown field "foo")"},
      {R"({"child":{"name":"a","zzz":1}})", R"(json: unknown field "zzz" in child)"},
      {R"({"children":[{"name":"a"},{"nope":1}]})", R"(json: unknown field "nope" in children)"},
      {R"({"maybe_children":[{"x\"y":1}]})", R"(json: unknown field "x\"y" in maybe_children)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = readRecord<Sample>(c.text, strict);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::InvalidInput);
    // Reading the same text without the option must succeed, which shows that the unknown name
    // alone caused the failure.
    EXPECT_TRUE(readRecord<Sample>(c.text)) << "ignored without the option";
  }
  // Map keys and free-form members are not field names.
  const auto r = readRecord<Sample>(
      R"({"TEXT":"a","labels":{"any":"x"},"routes":{"1":2},"extra":{"w":{"deep":1}},"any":{"k":[{"z":1}]}})",
      strict);
  ASSERT_TRUE(r) << r.error().text();
  // Strict reading still ignores letter case, so TEXT counts as the known member text.
  EXPECT_EQ(r->Text, "a");
}

TEST(Record, FirstValueOption) {
  // What follows the first value is not even JSON here. Without the option, further text is an
  // error, as the "extra data" case above shows.
  const auto r = readRecord<Sample>(R"({"text":"a"} and more)", {.firstValue = true});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Text, "a");
}

TEST(Record, DeepFreeFormValues) {
  const size_t depth = kMaxDepth - 1;  // the record's own object is one level
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  // One object around kMaxDepth - 1 arrays makes exactly kMaxDepth levels, the deepest text this
  // test expects to be read.
  const auto r = readRecord<Sample>(R"({"any":)" + nested + "}");
  ASSERT_TRUE(r) << r.error().text();
  std::string out;
  // The member is written on its own, without the record around it, so the output can be compared
  // with the bare brackets.
  Writer w(out, Layout::Compact);
  w.value(r->Any);
  EXPECT_EQ(out, nested);
}

}  // namespace
}  // namespace kestrune::json
