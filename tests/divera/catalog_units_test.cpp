/*
 * Checks how unit references are read out of a pulled JSON document and how catalog entries are
 * marked with the unit they belong to. The extraction tests parse literal JSON and compare whole
 * vectors, so the order of the result counts as much as its contents. Parts that cannot be read
 * are expected to drop out without an error. The annotation test changes one catalog in place
 * twice, to show that the first mark stays.
 */
#include "divera/catalog_units.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json/parse.h"

namespace kestrune::divera {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// UCRRef and outside the unnamed one below.
void PrintTo(const UCRRef& ref, std::ostream* os) {
  *os << "{" << ref.UCRID << ", " << ref.ClusterID << ", \"" << ref.Label << "\"}";
}

namespace {

// The parse result is unwrapped unchecked, so the literals must be valid JSON; the odd cases are
// wrong in shape, not in syntax.
json::Value doc(std::string_view text) {
  return json::parse(text).value();
}

TEST(ExtractUCRRefs, ReadsBothFormsAndSkipsWhatIsNoReference) {
  struct Case {
    const char* name;
    const char* json;
    std::vector<UCRRef> refs;
  };
  // An entry needs an ID and a cluster of at least 1 after conversion: " 11 " gives 11, while 0.5
  // is cut to 0 and drops the entry. In the object form the key steps in for a missing or zero ID,
  // so "22" with id 0 yields 22. Without any name the label is built from the cluster: cluster 8
  // gives "Einheit 8".
  const Case cases[] = {
      {"no object", "[1]", {}},
      {"no data", R"({"ucr": [{"id": 1, "cluster_id": 2, "name": "A"}]})", {}},
      {"data not an object", R"({"data": [{"ucr": []}]})", {}},
      {"no ucr", R"({"data": {}})", {}},
      {"ucr of another kind", R"({"data": {"ucr": "10"}})", {}},
      {"array form",
       R"({"data": {"ucr": [
         {"id": 10, "cluster_id": 110, "name": "Nord"},
         7, "x", null, [],
         {"id": " 11 ", "cluster_id": "111", "name": "Süd"},
         {"cluster_id": 112, "name": "no id and no key"},
         {"id": 13, "name": "no cluster"},
         {"id": -14, "cluster_id": 114, "name": "negative id"},
         {"id": 1e300, "cluster_id": 115, "name": "id out of range"},
         {"id": 16, "cluster_id": 0.5, "name": "cluster below 1"}
       ]}})",
       {{10, 110, "Nord"}, {11, 111, "Süd"}}},
      {"object form",
       R"({"data": {"ucr": {
         "20": {"cluster_id": 120, "name": "key"},
         "21": {"id": 31, "cluster_id": 121, "name": "own id beats key"},
         "22": {"id": 0, "cluster_id": 122, "name": "zero id takes key"},
         "abc": {"cluster_id": 123, "name": "no number"},
         "-24": {"cluster_id": 124, "name": "negative key"},
         "99999999999999999999": {"cluster_id": 125, "name": "key out of range"},
         "26": "not an object"
       }}})",
       {{20, 120, "key"}, {31, 121, "own id beats key"}, {22, 122, "zero id takes key"}}},
      {"labels",
       R"({"data": {"ucr": [
         {"id": 1, "cluster_id": 5, "name": "FF Nord", "shortname": "Nord"},
         {"id": 2, "cluster_id": 6, "name": "Mitte", "shortname": "Mitte"},
         {"id": 3, "cluster_id": 7, "shortname": " Ost "},
         {"id": 4, "cluster_id": 8},
         {"id": 5, "cluster_id": 9, "name": 42}
       ]}})",
       {{5, 9, "42"}, {4, 8, "Einheit 8"}, {1, 5, "FF Nord (Nord)"}, {2, 6, "Mitte"}, {3, 7, "Ost"}}},
      {"a later duplicate replaces the earlier one",
       R"({"data": {"ucr": [
         {"id": 1, "cluster_id": 5, "name": "old"},
         {"id": 2, "cluster_id": 6, "name": "other"},
         {"id": 1, "cluster_id": 7, "name": "new"}
       ]}})",
       {{1, 7, "new"}, {2, 6, "other"}}},
      {"ordered by lower-cased label, then id",
       R"({"data": {"ucr": [
         {"id": 3, "cluster_id": 1, "name": "b"},
         {"id": 2, "cluster_id": 1, "name": "a"},
         {"id": 1, "cluster_id": 1, "name": "A"},
         {"id": 4, "cluster_id": 1, "name": "Ärzte"}
       ]}})",
       {{1, 1, "A"}, {2, 1, "a"}, {3, 1, "b"}, {4, 1, "Ärzte"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extractUCRRefs(doc(c.json)), c.refs);
  }
}

// Fractions are cut, so 13.9 gives 13, and negative numbers pass, unlike in references. Whatever
// is no number, or sits in the wrong place, gives 0.
TEST(ExtractActiveUCR, AppliesTheNumberRuleToUCRActive) {
  struct Case {
    const char* json;
    int64_t active;
  };
  const Case cases[] = {
      {R"({"data": {"ucr_active": 11}})", 11},
      {R"({"data": {"ucr_active": " 12 "}})", 12},
      {R"({"data": {"ucr_active": 13.9}})", 13},
      {R"({"data": {"ucr_active": -4}})", -4},
      {R"({"data": {"ucr_active": true}})", 0},
      {R"({"data": {}})", 0},
      {R"({"data": [{"ucr_active": 11}]})", 0},
      {R"({"ucr_active": 11})", 0},
      {"null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(extractActiveUCR(doc(c.json)), c.active);
  }
}

TEST(FindUCRRef, FindsTheFirstWithThatID) {
  const std::vector<UCRRef> refs = {{10, 1, "A"}, {11, 2, "B"}};
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(findUCRRef(refs, 11), nullptr);
  EXPECT_EQ(*findUCRRef(refs, 11), refs[1]);
  EXPECT_EQ(findUCRRef(refs, 12), nullptr);
  EXPECT_EQ(findUCRRef(refs, 0), nullptr);
  EXPECT_EQ(findUCRRef({}, 11), nullptr);
}

TEST(AnnotateCatalogWithUnit, MarksGroupsPersonsAndVehiclesOnce) {
  const std::string suffix = "Einheit: FF Nord · Cluster-ID 5";
  DiveraCatalog c{
      .Units = std::vector<CatalogItem>{{5, "FF Nord", ""}},
      .Groups = std::vector<CatalogItem>{{1, "G", ""}, {2, "H", "Funk"}},
      .Persons = std::vector<CatalogItem>{{3, "P", "Einheit: X · Cluster-ID 9"}},
      .Vehicles = std::nullopt,
  };
  annotateCatalogWithUnit(c, {10, 5, "FF Nord"});
  const DiveraCatalog once{
      .Units = std::vector<CatalogItem>{{5, "FF Nord", ""}},
      .Groups = std::vector<CatalogItem>{{1, "G", suffix}, {2, "H", "Funk · " + suffix}},
      .Persons = std::vector<CatalogItem>{{3, "P", "Einheit: X · Cluster-ID 9"}},
      .Vehicles = std::nullopt,
  };
  EXPECT_EQ(c, once);
  // An entry that already carries a mark is skipped, even when the new unit differs; otherwise
  // marks would pile up.
  annotateCatalogWithUnit(c, {11, 6, "Süd"});
  EXPECT_EQ(c, once);

  // An empty label falls back to the cluster ID, hence the doubled word in the result.
  DiveraCatalog unnamed{.Vehicles = std::vector<CatalogItem>{{1, "HLF", ""}}};
  annotateCatalogWithUnit(unnamed, {10, 7, ""});
  EXPECT_EQ(unnamed.Vehicles->front().Subtitle, "Einheit: Einheit 7 · Cluster-ID 7");

  // A cluster ID below 1 names no unit, so nothing may be appended.
  for (const int64_t cluster : {0, -1}) {
    SCOPED_TRACE(cluster);
    DiveraCatalog untouched{.Groups = std::vector<CatalogItem>{{1, "G", ""}}};
    annotateCatalogWithUnit(untouched, {10, cluster, "X"});
    EXPECT_EQ(untouched.Groups->front().Subtitle, "");
  }
}

}  // namespace
}  // namespace kestrune::divera
