/*
 * Turns the account and alarm records into the JSON replies. Small helpers build the object for
 * one record, collection gathers such objects by id together with their order, and the public
 * functions wrap the result in a success envelope. The relations list is the exception and is
 * returned as a bare array. Nothing here keeps state, so the caller must make sure that the
 * records do not change during a call.
 */
#include "divera_sim/documents.h"

#include <string>

namespace kestrune::sim {
namespace {

json::Object unitReference(const Unit& unit) {
  return {
      {"id", unit.ucrID}, {"cluster_id", unit.clusterID}, {"name", unit.name}, {"shortname", unit.shortname}};
}

json::Object consumer(const Person& person) {
  json::Object m{{"firstname", person.firstname},
                 {"lastname", person.lastname},
                 {"stdformat_name", person.lastname + ", " + person.firstname},
                 {"foreign_id", person.foreignID}};
  // Without an address the key is missing altogether, whereas userClusterRelations writes an empty
  // string for the same person.
  if (!person.email.empty()) m["email"] = person.email;
  return m;
}

json::Object vehicle(const Vehicle& v) {
  return {{"id", v.id},     {"name", v.name}, {"shortname", v.shortname}, {"fullname", v.fullname},
          {"issi", v.issi}, {"opta", v.opta}};
}

// Divera keeps collections as objects keyed by id, with a separate list that
// gives their display order.
struct Collection {
  json::Object byID;
  json::Array sorting;
};

// `id` gives an item's number and `form` its JSON object. Groups 9101 and 9102 become the keys
// "9101" and "9102" in byID and the numbers [9101, 9102] in sorting. Ids must be unique within
// `items`: a repeated one would overwrite its object but appear twice in the list.
template <class Item, class Id, class Form>
Collection collection(const std::vector<Item>& items, Id id, Form form) {
  Collection out;
  for (const Item& item : items) {
    out.byID[std::to_string(id(item))] = form(item);
    out.sorting.push_back(id(item));
  }
  return out;
}

template <class Item, class Id, class Form>
void addCollection(json::Object& cluster, std::string_view name, const std::vector<Item>& items, Id id,
                   Form form) {
  Collection c = collection(items, id, form);
  cluster[name] = std::move(c.byID);
  // The list's key is the name with "sorting" appended, so "group" is accompanied by
  // "groupsorting".
  cluster[std::string(name) + "sorting"] = std::move(c.sorting);
}

json::Object alarmObject(const Alarm& alarm) {
  return {{"id", alarm.id},         {"cluster_id", alarm.clusterID}, {"title", alarm.title},
          {"text", alarm.text},     {"ts_create", alarm.createdAt},  {"closed", alarm.closed},
          {"report", alarm.report}, {"ts_close", alarm.closedAt}};
}

}  // namespace

// The account needs at least one unit, because ucr_default is read from the front of the list.
// `active` affects only ucr_active and the cluster part; the references cover the whole account.
json::Value pullAllDocument(const Account& account, const Unit& active, bool withPersons) {
  json::Object ucr;
  for (const Unit& unit : account.units) ucr[std::to_string(unit.ucrID)] = unitReference(unit);

  json::Object cluster{{"id", active.clusterID}, {"name", active.name}, {"shortname", active.shortname}};
  addCollection(
      cluster, "group", active.groups, [](const Group& g) { return g.id; },
      [](const Group& g) {
        return json::Object{{"id", g.id}, {"name", g.name}};
      });
  // Leaves out both "consumer" and "consumersorting", so a client sees missing keys and not an
  // empty collection.
  if (withPersons) {
    addCollection(
        cluster, "consumer", active.persons, [](const Person& p) { return p.ucrID; }, consumer);
  }
  addCollection(
      cluster, "vehicle", active.vehicles, [](const Vehicle& v) { return v.id; }, vehicle);

  json::Object data{{"ucr", std::move(ucr)},
                    {"ucr_default", account.units.front().ucrID},
                    {"ucr_active", active.ucrID},
                    {"cluster", std::move(cluster)}};
  return json::Object{{"success", true}, {"data", std::move(data)}};
}

json::Value userClusterRelations(const Account& account, std::optional<int64_t> clusterID) {
  json::Array relations;
  for (const Unit& unit : account.units) {
    // Without a cluster id no unit is skipped. An id that matches no unit gives an empty array,
    // not an error.
    if (clusterID && unit.clusterID != *clusterID) continue;
    for (const Person& person : unit.persons) {
      json::Object user{{"id", person.userID},
                        {"firstname", person.firstname},
                        {"lastname", person.lastname},
                        {"email", person.email}};
      // The outer id is the membership and the inner one the user, so a member of two units
      // appears twice with the same user id.
      relations.push_back(json::Object{{"id", person.ucrID},
                                       {"cluster_id", unit.clusterID},
                                       {"foreign_id", person.foreignID},
                                       {"user", std::move(user)}});
    }
  }
  return relations;
}

json::Value createdDocument(int64_t id, const Unit& unit, std::string_view title, int64_t createdAt) {
  json::Object data{{"id", id}, {"cluster_id", unit.clusterID}, {"title", title}, {"ts_create", createdAt}};
  return json::Object{{"success", true}, {"data", std::move(data)}};
}

json::Value alarmDocument(const Alarm& alarm) {
  return json::Object{{"success", true}, {"data", alarmObject(alarm)}};
}

json::Value alarmListDocument(const std::vector<Alarm>& newestFirst) {
  // The caller's order survives in the sorting list; with alarms 1 to 3 given newest first it
  // reads [3, 2, 1].
  Collection c = collection(
      newestFirst, [](const Alarm& a) { return a.id; }, alarmObject);
  json::Object data{{"items", std::move(c.byID)}, {"sorting", std::move(c.sorting)}};
  return json::Object{{"success", true}, {"data", std::move(data)}};
}

json::Value errorDocument(std::string_view message) {
  return json::Object{{"success", false}, {"message", message}};
}

}  // namespace kestrune::sim
