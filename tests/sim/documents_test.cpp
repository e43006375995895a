// The sample account's documents, read back with the service's own catalog
// rules: what the admin page would show for each unit must be that unit's data.
#include "divera_sim/documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "divera/catalog.h"
#include "divera_sim/account.h"
#include "json/write.h"

namespace kestrune::sim {
namespace {

// Sorted, as idsOf() is, so that comparing the two checks which ids are present and how often, but
// not the order in which the document lists them.
std::vector<int64_t> ids(const divera::CatalogList& list) {
  std::vector<int64_t> out;
  for (const divera::CatalogItem& item : divera::items(list)) out.push_back(item.ID);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nullptr when no item has the id, so callers assert on it before reading. The result
// points at an item of the list, and the catalog has to outlive it.
const divera::CatalogItem* find(const divera::CatalogList& list, int64_t id) {
  for (const divera::CatalogItem& item : divera::items(list)) {
    if (item.ID == id) return &item;
  }
  return nullptr;
}

// `id` picks the member to compare, because the types differ: a person is known in the catalog by
// ucrID, a group or a vehicle by id.
template <class Item, class Id>
std::vector<int64_t> idsOf(const std::vector<Item>& items, Id id) {
  std::vector<int64_t> out;
  for (const Item& item : items) out.push_back(id(item));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SampleAccount, HasSeveralUnitsWithDistinctMasterData) {
  const Account& account = sampleAccount();
  // With a single unit, the later tests could not tell a document filtered by unit from one that
  // holds everything.
  ASSERT_GE(account.units.size(), 2u);
  for (const Unit& unit : account.units) {
    SCOPED_TRACE(unit.name);
    // Compares addresses: the lookup must return the account's own unit and not a copy. If two
    // units shared an id, the check would fail for one of them.
    EXPECT_EQ(account.unitByUCR(unit.ucrID), &unit);
    EXPECT_EQ(account.unitByCluster(unit.clusterID), &unit);
    EXPECT_FALSE(unit.groups.empty());
    EXPECT_FALSE(unit.persons.empty());
    EXPECT_FALSE(unit.vehicles.empty());
  }
  EXPECT_EQ(account.unitByUCR(0), nullptr);
  // A unit's ucrID given as a cluster id must find nothing, so mixing up the two kinds of id shows
  // up as a failure instead of a plausible result.
  EXPECT_EQ(account.unitByCluster(account.units.front().ucrID), nullptr);
}

// Builds the document for each unit in turn, runs it through extractCatalog and compares the
// result with the unit it came from. Data of another unit would show up as extra or missing ids.
TEST(PullAllDocument, CatalogOfEachUnitIsThatUnitsData) {
  const Account& account = sampleAccount();
  for (const Unit& unit : account.units) {
    SCOPED_TRACE(unit.name);
    const json::Value doc = pullAllDocument(account, unit, true);
    const divera::DiveraCatalog catalog = divera::extractCatalog(doc);

    // Must be an assertion, as front() below needs an element. The catalog names the unit by its
    // cluster id, not by the ucrID.
    ASSERT_TRUE(catalog.Units && catalog.Units->size() == 1) << json::write(doc);
    EXPECT_EQ(catalog.Units->front().ID, unit.clusterID);
    EXPECT_EQ(catalog.Units->front().Label, unit.name);
    EXPECT_EQ(ids(catalog.Groups), idsOf(unit.groups, [](const Group& g) { return g.id; }));
    EXPECT_EQ(ids(catalog.Persons), idsOf(unit.persons, [](const Person& p) { return p.ucrID; }));
    EXPECT_EQ(ids(catalog.Vehicles), idsOf(unit.vehicles, [](const Vehicle& v) { return v.id; }));

    // Persons show their name, staff number and address; vehicles their radio ids.
    for (const Person& p : unit.persons) {
      const divera::CatalogItem* item = find(catalog.Persons, p.ucrID);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->Label, p.firstname + " " + p.lastname);
      // The separator appears just when there is an address to follow it; without one, the
      // subtitle is the staff number alone.
      EXPECT_EQ(item->Subtitle, p.email.empty() ? p.foreignID : p.foreignID + " · " + p.email);
    }
    for (const Vehicle& v : unit.vehicles) {
      const divera::CatalogItem* item = find(catalog.Vehicles, v.id);
      ASSERT_NE(item, nullptr);
      EXPECT_EQ(item->Label, v.name);
      EXPECT_EQ(item->Subtitle, v.issi + " · " + v.opta);
    }

    const json::Object& data = doc.at("data").as_object();
    EXPECT_EQ(data.at("ucr_active").as_int64(), unit.ucrID);
    const json::Object& refs = data.at("ucr").as_object();
    // The ucr member lists every unit of the account, not just the requested one, keyed by the
    // ucrID in decimal. The equal size together with the lookups below rules out additional
    // entries.
    ASSERT_EQ(refs.size(), account.units.size());
    for (const Unit& other : account.units) {
      const json::Object& ref = refs.at(std::to_string(other.ucrID)).as_object();
      EXPECT_EQ(ref.at("id").as_int64(), other.ucrID);
      EXPECT_EQ(ref.at("cluster_id").as_int64(), other.clusterID);
      EXPECT_EQ(ref.at("name").as_string(), other.name);
    }
  }
}

TEST(PullAllDocument, WithoutPersonsKeepsGroupsAndVehicles) {
  const Unit& unit = sampleAccount().units.front();
  // The document is a temporary that is gone after this statement, so the catalog must hold its
  // own copies of what it took from it.
  const divera::DiveraCatalog catalog = divera::extractCatalog(pullAllDocument(sampleAccount(), unit, false));
  // Persons must be absent, which is not the same as an empty list: a present but empty list would
  // fail here.
  EXPECT_FALSE(catalog.Persons.has_value());
  EXPECT_EQ(ids(catalog.Groups).size(), unit.groups.size());
  EXPECT_EQ(ids(catalog.Vehicles).size(), unit.vehicles.size());
}

TEST(UserClusterRelations, FiltersByClusterAndReadsAsPersons) {
  const Account& account = sampleAccount();
  // Sums the persons over all units, as the expected length of the unfiltered list at the end.
  size_t all = 0;
  for (const Unit& unit : account.units) {
    SCOPED_TRACE(unit.name);
    all += unit.persons.size();
    // The relations are written to text and parsed again, so they take the path of a response body
    // and not that of a value in memory.
    const auto persons = divera::parseV3Persons(json::write(userClusterRelations(account, unit.clusterID)));
    ASSERT_TRUE(persons) << persons.error().text();
    std::vector<int64_t> got;
    for (const divera::CatalogItem& p : *persons) {
      got.push_back(p.ID);
      EXPECT_FALSE(p.Label.starts_with("UCR ")) << p.Label;
      EXPECT_NE(p.Subtitle.find("Einheit " + std::to_string(unit.clusterID)), std::string::npos)
          << p.Subtitle;
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, idsOf(unit.persons, [](const Person& p) { return p.ucrID; }));
  }
  // Without a cluster id there is no filter, and the list has one entry for each person of each
  // unit. An unknown cluster gives an empty array, not an error.
  EXPECT_EQ(userClusterRelations(account, std::nullopt).as_array().size(), all);
  EXPECT_TRUE(userClusterRelations(account, 999999).as_array().empty());
}

}  // namespace
}  // namespace kestrune::sim
