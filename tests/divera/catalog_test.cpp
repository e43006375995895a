/*
 * Checks how loosely shaped JSON turns into lists of units, groups, persons and vehicles, and how
 * these lists are merged, sorted and written back. The extraction tests feed in whole documents,
 * where the path to an object decides its kind; others take the rules for numbers, texts, labels
 * and subtitles one at a time. Expected lists are written in sorted order, by label without regard
 * to case and then by id, because the comparisons are exact. An absent list and an empty one are
 * different results throughout.
 */
#include "divera/catalog.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>

#include "json/parse.h"
#include "json/record.h"

namespace kestrune::divera {

// Failures show the records as the admin page would receive them.
void PrintTo(const CatalogItem& item, std::ostream* os) {
  *os << json::writeRecord(item);
}
// gtest finds PrintTo through the namespace of its argument, and that lookup does not see into an
// unnamed namespace. Both overloads therefore stand outside the one below.
void PrintTo(const DiveraCatalog& catalog, std::ostream* os) {
  *os << json::writeRecord(catalog);
}

namespace {

// For input that has to parse; the tests of parseV3Persons pass raw text instead, because there
// the refusal itself is checked.
json::Value doc(std::string_view text) {
  return json::parse(text).value();
}

// Makes a present list out of braces. list({}) is present but empty, while a member left out of a
// DiveraCatalog is absent.
std::vector<CatalogItem> list(std::initializer_list<CatalogItem> items) {
  return items;
}

TEST(ClassifyCatalogPath, FirstMatchingFamilyWins) {
  struct Case {
    const char* path;
    const char* kind;
  };
  // Order matters where a path fits several families: "data/cluster/vehicle" also contains
  // "cluster", so units come last. "/user" counts even inside a longer word, as in
  // "data/usersettings/x", but "users" without a slash before it counts only at the end:
  // "data/superusers" is persons, "data/superusersx" is nothing.
  const Case cases[] = {
      {"data/cluster/vehicle", "vehicles"},
      {"data/cluster/group", "groups"},
      {"data/cluster/consumer", "persons"},
      {"data/cluster", "units"},
      {"data/Fahrzeuge", "vehicles"},
      {"data/gruppen", "groups"},
      {"data/standort", "units"},
      {"data/EINHEIT", "units"},
      {"data/user_cluster_relation", "persons"},  // persons before units
      {"data/members", "persons"},
      {"users", "persons"},
      {"data/superusers", "persons"},
      {"user", ""},  // "/user" needs a parent
      {"data/user", "persons"},
      {"data/usersettings/x", "persons"},
      {"data/superusersx", ""},
      {"data/status", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classifyCatalogPath(c.path), c.kind);
  }
}

TEST(ExtractCatalog, FindsItemsByPath) {
  // Key 5 occurs under vehicle, group and consumer, and all three must survive, since ids are
  // unique only within a kind. The cluster is an item itself as well as the parent of others.
  const json::Value raw = doc(R"({
    "data": {
      "cluster": {
        "id": 3, "name": "FF Musterstadt",
        "vehicle": {"5": {"name": "HLF 20", "issi": "1234"}},
        "group": {"5": {"name": "Atemschutz"}},
        "consumer": {"5": {"firstname": "Erika", "lastname": "Muster", "email": "e@x.de"}}
      },
      "user": {"7": {"firstname": "max"}},
      "status": {"9": {"name": "no kind"}}
    },
    "user": {"8": {"name": "no item either"}},
    "users": [{"id": 9, "name": "Zora"}, {"id": 10, "name": "Ärztin"}]
  })");
  const DiveraCatalog expected{
      .Units = list({{3, "FF Musterstadt", ""}}),
      .Groups = list({{5, "Atemschutz", ""}}),
      .Persons = list({{5, "Erika Muster", "e@x.de"}, {7, "max", ""}, {9, "Zora", ""}, {10, "Ärztin", ""}}),
      .Vehicles = list({{5, "HLF 20", "1234"}}),
  };
  EXPECT_EQ(extractCatalog(raw), expected);

  // Kinds with no item stay absent.
  const DiveraCatalog groupsOnly = extractCatalog(doc(R"({"data": {"group": {"17": {"name": "A"}}}})"));
  EXPECT_EQ(groupsOnly, (DiveraCatalog{.Groups = list({{17, "A", ""}})}));
  EXPECT_EQ(extractCatalog(doc("[]")), DiveraCatalog{});
}

TEST(ExtractCatalog, ChoosesIDsByKind) {
  // Groups prefer their own id to the key, so key 18 with id 4 gives 4; persons do the reverse, so
  // key 17 with id 4 gives 17. A __collection_key_id in the input gives way to the real key: the
  // 99 under "20" is lost, and the group nested under "21" is never found.
  const json::Value raw = doc(R"({"data": {
    "group": {
      "17": {"name": "from key"},
      "18": {"id": 4, "name": "id beats key"},
      "+19": {"name": "signed key"},
      "0": {"name": "zero is no key"},
      "20": {"__collection_key_id": 99, "name": "key replaced"},
      "21": {"name": "B", "__collection_key_id": {"group": {"id": 50, "name": "hidden by the key"}}},
      "x": {"id": 6, "group_id": 60, "name": "id beats group_id"}
    },
    "consumer": {
      "17": {"id": 4, "name": "key beats id"},
      "x": {"ucr_id": 30, "id": 5, "name": "ucr_id beats id"}
    },
    "vehicle": [{"id": 8, "name": "first"}, {"id": 8, "name": "second"}, {"vehicle_id": "0", "name": "none"}],
    "cluster": {"id": 8, "name": "same id, other kind"}
  }})");
  // Of the two vehicles with id 8 the first stays, although the second has the longer label;
  // extraction does not follow the merge rules here.
  const DiveraCatalog expected{
      .Units = list({{8, "same id, other kind", ""}}),
      .Groups = list({{21, "B", ""},
                      {17, "from key", ""},
                      {6, "id beats group_id", ""},
                      {4, "id beats key", ""},
                      {20, "key replaced", ""},
                      {19, "signed key", ""}}),
      .Persons = list({{17, "key beats id", ""}, {30, "ucr_id beats id", ""}}),
      .Vehicles = list({{8, "first", ""}}),
  };
  EXPECT_EQ(extractCatalog(raw), expected);
}

TEST(ExtractCatalog, SurvivesAnyShape) {
  // Nothing here yields a usable id: "abc" is no number, 1e300 is out of range, -4 is negative and
  // 0.5 is cut to 0.
  EXPECT_EQ(extractCatalog(doc(R"({"data": {"group": [1, "x", null, true, {"id": "abc"}, {"id": 1e300},
                                   {"id": -4}, {"id": 0.5}], "vehicle": "text"}})")),
            DiveraCatalog{});
  for (const char* scalar : {"null", "17", "\"group\"", "true"}) {
    SCOPED_TRACE(scalar);
    EXPECT_EQ(extractCatalog(doc(scalar)), DiveraCatalog{});
  }

  // As deep as the reader allows, in objects and in arrays.
  const size_t depth = json::kMaxDepth - 1;
  std::string nested;
  // Even levels open an object and odd ones an array, so the descent has to cope with both in
  // turn.
  for (size_t i = 0; i < depth; ++i) nested += i % 2 ? "[" : R"({"group":)";
  nested += R"({"id": 1, "name": "deep"})";
  // Closes the levels in reverse. The decrement sits in the condition because an unsigned counter
  // can never fall below 0 to end the loop.
  for (size_t i = depth; i-- > 0;) nested += i % 2 ? "]" : "}";
  EXPECT_EQ(extractCatalog(doc(nested)), (DiveraCatalog{.Groups = list({{1, "deep", ""}})}));

  // A reply at the size limit: every item is found.
  std::string big = R"({"data": {"group": [)";
  const std::string padding(1000, 'x');
  size_t count = 0;
  // 8 MiB less 200 bytes, reached with items of about 1 kB each, so some 8,000 of them. Their ids
  // count up from 1 without repeats, so none may be merged away and the sizes must agree.
  while (big.size() < (8u << 20) - 200) {
    if (count > 0) big += ',';
    big += R"({"id": )" + std::to_string(++count) + R"(, "name": "G", "note": ")" + padding + R"("})";
  }
  big += "]}}";
  const DiveraCatalog found = extractCatalog(doc(big));
  ASSERT_TRUE(found.Groups.has_value());
  EXPECT_EQ(found.Groups->size(), count);
}

TEST(PositiveInt64, NumberRule) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* json;
    int64_t value;
    bool accepted;
  };
  // The value is compared for refused input too: "-3" still reports -3, and a number too large is
  // held at the maximum. JSON numbers lose their fraction, 12.9 giving 12, while a string has to
  // be a whole number, so "12.5" gives 0.
  const Case cases[] = {
      {R"(" 42 ")", 42, true}, {R"("+7")", 7, true},
      {R"("12.5")", 0, false}, {R"("99999999999999999999")", kMax, false},
      {R"("-3")", -3, false},  {"12.9", 12, true},
      {"-12.9", -12, false},   {"0", 0, false},
      {"0.5", 0, false},       {"1e300", kMax, false},
      {"true", 0, false},      {"null", 0, false},
      {"[1]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = doc(c.json);
    const AcceptedInt n = positiveInt64(&v);
    EXPECT_EQ(n.value, c.value);
    EXPECT_EQ(n.accepted, c.accepted);
  }
  const json::Value key(int64_t{17});
  EXPECT_TRUE(positiveInt64(&key).accepted);
  // Null is what a caller has for a member that does not exist; it is refused like any other
  // non-number.
  EXPECT_FALSE(positiveInt64(nullptr).accepted);
}

TEST(AnyString, TextRule) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Numbers are cut toward zero and written without exponent, even beyond 64 bits. -0.5 becomes
  // "0", without a sign.
  const Case cases[] = {
      {R"(" a b\t")", "a b"},
      {"12.7", "12"},
      {"-12.7", "-12"},
      {"-0.5", "0"},
      {"1e21", "1000000000000000000000"},
      {"true", ""},
      {"null", ""},
      {"{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const json::Value v = doc(c.json);
    EXPECT_EQ(anyString(&v), c.text);
  }
  EXPECT_EQ(anyString(nullptr), "");
}

TEST(ObjectLabel, FirstNameLikeMember) {
  struct Case {
    const char* json;
    const char* label;
  };
  // A blank text counts as missing, so the title " " gives way to the name. The nested user's
  // name, or failing that its e-mail, goes before the object's own e-mail; with nothing usable the
  // label is built from the id passed in, here 7.
  const Case cases[] = {
      {R"({"title": " ", "name": "N", "label": "L"})", "N"},
      {R"({"number": 112, "email": "e"})", "112"},
      {R"({"firstname": "Erika"})", "Erika"},
      {R"({"firstname": " ", "lastname": "Muster"})", "Muster"},
      {R"({"user": {"firstname": "A", "lastname": "B", "email": "u"}, "email": "e"})", "A B"},
      {R"({"user": {"email": "u@x"}, "email": "e"})", "u@x"},
      {R"({"user": "not an object", "email": "e@x"})", "e@x"},
      {R"({"shortname": null})", "ID 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(objectLabel(doc(c.json).as_object(), 7), c.label);
  }
}

TEST(ObjectSubtitle, JoinsDistinctDetails) {
  struct Case {
    const char* json;
    const char* subtitle;
  };
  // Details are trimmed before they are compared, so "F1" from three members appears once. Their
  // order is fixed by the function: issi comes before opta though the input has them the other way
  // round. A cluster id of 0 adds nothing.
  const Case cases[] = {
      {R"({"foreign_id": "F1", "number": "F1", "email": " F1 ", "ric": 123.4, "cluster_id": "4"})",
       "F1 · 123 · Einheit 4"},
      {R"({"opta": "O", "issi": "I", "user": {"email": "u@x"}})", "I · O · u@x"},
      {R"({"email": "u@x", "user": {"email": "u@x"}})", "u@x"},
      {R"({"cluster_id": 0, "foreign_id": ""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(objectSubtitle(doc(c.json).as_object()), c.subtitle);
  }
}

TEST(ParseV3Persons, ReadsRelationsIntoPersons) {
  // The id is the relation's own, 12, and not the user's 1. The second entry with id 12 brings a
  // longer label, which wins, but no details, so the first one's subtitle stays. Member names
  // match in any case, as "ID" and "User" show.
  const auto persons = parseV3Persons(R"([
    {"id": 12, "cluster_id": 3, "foreign_id": "F-7",
     "user": {"id": 1, "firstname": "Erika", "lastname": "Muster", "email": "e@x.de"}},
    {"ID": 13, "User": {"Email": " m@x.de "}, "unknown": [1]},
    {"id": 14, "cluster_id": -2, "user": null},
    {"id": 0, "user": {"firstname": "dropped"}},
    {"id": 12, "user": {"firstname": "Erika", "lastname": "Mustermann"}}
  ])");
  ASSERT_TRUE(persons.has_value()) << persons.error().text();
  EXPECT_EQ(*persons, list({
                          {12, "Erika Mustermann", "e@x.de · Einheit 3 · F-7"},
                          {13, "m@x.de", " m@x.de "},  // the subtitle keeps the e-mail as sent
                          {14, "UCR 14", ""},
                      }));
  // A null reply is a valid empty list, not an error.
  EXPECT_EQ(parseV3Persons("null").value(), std::vector<CatalogItem>{});
}

TEST(ParseV3Persons, RejectsOtherShapes) {
  // Stricter than the extraction: positiveInt64 would accept both 1.5 and "1", but here either one
  // fails the whole reply.
  for (const char* body : {R"({"id": 1})", R"([{"id": 1.5}])", R"([{"id": "1"}])",
                           R"([{"user": {"email": 5}}])", R"([{"user": []}])", "<html>", ""}) {
    SCOPED_TRACE(body);
    const auto persons = parseV3Persons(body);
    ASSERT_FALSE(persons.has_value());
    EXPECT_TRUE(persons.error().text().starts_with("json: ")) << persons.error().text();
  }
}

TEST(DiveraCatalog, WritesListsAsNullOrArray) {
  const DiveraCatalog c{
      .Units = list({}),
      .Persons = list({{1, "Erika <Admin>", "e@x.de"}, {2, "Max", ""}}),
  };
  // Shows both forms side by side: the empty units become [], the absent groups null. An empty
  // subtitle is left out of its item altogether.
  EXPECT_EQ(
      json::writeRecord(c),
      R"({"units":[],"groups":null,"persons":[{"id":1,"label":"Erika \u003cAdmin\u003e","subtitle":"e@x.de"},)"
      R"({"id":2,"label":"Max"}],"vehicles":null})");
}

TEST(MergeCatalogItems, KeepsTheBestOfEachID) {
  const auto base = list({
      {1, "ID 1", "held"},
      {2, "UCR 2", ""},
      {3, "Anna", "a"},
      {4, "Anna", ""},
      {5, "first", "replaced"},
      {5, "Zug", ""},  // within one list the later item wins outright
      {0, "no id", ""},
  });
  const auto add = list({
      {1, "Erika", ""},      // a placeholder gives way; an empty subtitle erases nothing
      {2, "Max", "new"},     // so does the other placeholder
      {3, "Bob", "b"},       // a real label survives an equally long one
      {4, "Annabel", ""},    // and gives way to a longer one
      {6, "Ärztin", ""},     // non-ASCII sorts after "z"
      {7, "anna", ""},       // equal lower-cased labels go by id
      {-1, "negative", ""},  // dropped
  });
  // Label and subtitle are chosen separately: id 3 keeps the label "Anna" but takes the new
  // subtitle "b". Ids 3 and 7 have the same label in lower case, so the smaller id comes first.
  EXPECT_EQ(mergeCatalogItems(base, add), list({
                                              {3, "Anna", "b"},
                                              {7, "anna", ""},
                                              {4, "Annabel", ""},
                                              {1, "Erika", "held"},
                                              {2, "Max", "new"},
                                              {5, "Zug", ""},
                                              {6, "Ärztin", ""},
                                          }));
  EXPECT_EQ(mergeCatalogItems({}, {}), std::vector<CatalogItem>{});
}

TEST(MergeDiveraCatalog, MergesEveryListAndMakesItPresent) {
  // Units are missing on both sides and must still come out as an empty list; vehicles exist only
  // here and must be kept.
  DiveraCatalog dst{.Groups = list({{1, "ID 1", ""}}), .Vehicles = list({{2, "HLF", ""}})};
  const DiveraCatalog src{.Groups = list({{1, "Atemschutz", "Einheit 3"}}),
                          .Persons = list({{9, "Erika", ""}})};
  mergeDiveraCatalog(dst, src);
  const DiveraCatalog expected{
      .Units = list({}),
      .Groups = list({{1, "Atemschutz", "Einheit 3"}}),
      .Persons = list({{9, "Erika", ""}}),
      .Vehicles = list({{2, "HLF", ""}}),
  };
  EXPECT_EQ(dst, expected);
}

TEST(SortCatalog, OrdersPresentListsAndLeavesAbsentOnes) {
  // "b" and "B" are equal once lower-cased, so id 1 goes before id 2. The three lists not set here
  // stay absent, unlike after a merge.
  DiveraCatalog c{.Units = list({{2, "b", ""}, {1, "B", ""}, {3, "a", ""}})};
  sortCatalog(c);
  EXPECT_EQ(c, (DiveraCatalog{.Units = list({{3, "a", ""}, {1, "B", ""}, {2, "b", ""}})}));
}

}  // namespace
}  // namespace kestrune::divera
