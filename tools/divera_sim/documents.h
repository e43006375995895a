// The JSON documents the simulator answers with, shaped like those of Divera
// 24/7: pull/all as seen from one unit, the version-3 user-cluster relations,
// the reply to a created alarm, event or news item, alarms with their state,
// and error replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "divera_sim/account.h"
#include "divera_sim/alarms.h"
#include "json/value.h"

namespace kestrune::sim {

// "/api/v2/pull/all" for `active`: every unit of the key as a reference under
// data.ucr (keyed by relation id), data.ucr_active naming `active`, and its groups,
// persons ("consumer") and vehicles under data.cluster, each keyed by id; the
// persons are left out when `withPersons` is false.
json::Value pullAllDocument(const Account& account, const Unit& active, bool withPersons);

// "/api/v3/user-cluster-relations": an array with one relation per person and
// unit, each carrying its user; only those of `clusterID` when it is given.
json::Value userClusterRelations(const Account& account, std::optional<int64_t> clusterID);

// The reply to a created item: {"success": true, "data": {"id", "cluster_id",
// "title", "ts_create"}} with `createdAt` in Unix seconds.
json::Value createdDocument(int64_t id, const Unit& unit, std::string_view title, int64_t createdAt);

// One alarm with its state: {"success": true, "data": {"id", "cluster_id", "title",
// "text", "ts_create", "closed", "report", "ts_close"}}, times in Unix seconds.
json::Value alarmDocument(const Alarm& alarm);

// The alarm list: {"success": true, "data": {"items": {id: alarm, ...}, "sorting":
// [ids in the order given]}}, each alarm as in alarmDocument's data.
json::Value alarmListDocument(const std::vector<Alarm>& newestFirst);

// The failure reply {"success": false, "message": message}.
json::Value errorDocument(std::string_view message);

}  // namespace kestrune::sim
