// The sample Divera 24/7 account that the simulator serves: the units (clusters)
// its access key belongs to, each with its groups, persons and vehicles. Only
// records and look-ups live here; their JSON forms are in documents.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::sim {

struct Group {
  int64_t id = 0;
  std::string name;
};

// A person's membership in one unit. Divera addresses persons by the id of that
// relation, so one person in two units has two ids but one user id.
struct Person {
  int64_t ucrID = 0;
  int64_t userID = 0;
  std::string firstname;
  std::string lastname;
  std::string email;
  std::string foreignID;  // the brigade's own staff number
};

struct Vehicle {
  int64_t id = 0;
  std::string name;
  std::string shortname;
  std::string fullname;
  std::string issi;  // radio terminal id
  std::string opta;  // operational tactical address
};

// One unit as the access key sees it: `ucrID` is the key's own relation to the
// unit, the value a client sends as "ucr" to pull that unit's data.
struct Unit {
  int64_t ucrID = 0;
  int64_t clusterID = 0;
  std::string name;
  std::string shortname;
  std::vector<Group> groups;
  std::vector<Person> persons;
  std::vector<Vehicle> vehicles;
};

// The units of the key; the first is the unit of requests that name none.
struct Account {
  std::vector<Unit> units;

  // The unit whose key relation is `ucrID`, or nullptr.
  const Unit* unitByUCR(int64_t ucrID) const;
  // The unit with the cluster id `clusterID`, or nullptr.
  const Unit* unitByCluster(int64_t clusterID) const;
};

// A fire brigade with three units that share some members; the same on every call.
const Account& sampleAccount();

}  // namespace kestrune::sim
