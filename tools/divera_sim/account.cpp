/*
 * Holds the simulator's fixed sample data and the look-ups on it. The account is built once, on
 * the first call of sampleAccount, and is constant from then on, so threads can read it without a
 * lock. The look-ups scan the units in order and return pointers into the account instead of
 * copies.
 */
#include "divera_sim/account.h"

namespace kestrune::sim {

// The result points into `units`, so it is valid only as long as the account lives and that vector
// is not changed. If two units had the same id, the earlier one would win.
const Unit* Account::unitByUCR(int64_t ucrID) const {
  for (const Unit& unit : units) {
    if (unit.ucrID == ucrID) return &unit;
  }
  // An unknown id is an ordinary outcome here, so callers must test for nullptr before using the
  // result.
  return nullptr;
}

const Unit* Account::unitByCluster(int64_t clusterID) const {
  for (const Unit& unit : units) {
    if (unit.clusterID == clusterID) return &unit;
  }
  return nullptr;
}

namespace {

// Anna Becker and Jonas Weber belong to two units each, under one user id but two
// relation ids, as members of several units do at Divera.
Account makeSampleAccount() {
  Account account;
  // The order matters: pull/all reports the first unit, 101, as ucr_default. The usage text in
  // options.cpp lists the ids 101, 102 and 103 and has to change along with them. User 30001 shows
  // the double membership: relation 20101 in cluster 5001 and 20301 in cluster 5003, with the same
  // staff number in both. Relation 20106 has an empty email, which exercises the case where
  // pull/all leaves that key out.
  account.units = {
      Unit{
          .ucrID = 101,
          .clusterID = 5001,
          .name = "Freiwillige Feuerwehr Musterstadt",
          .shortname = "FF Musterstadt",
          .groups = {{9101, "Löschzug 1"},
                     {9102, "Löschzug 2"},
                     {9103, "Atemschutzgeräteträger"},
                     {9104, "Führungsgruppe"},
                     {9105, "Maschinisten"}},
          .persons = {{20101, 30001, "Anna", "Becker", "anna.becker@example.org", "MS-0012"},
                      {20102, 30002, "Jonas", "Weber", "jonas.weber@example.org", "MS-0027"},
                      {20103, 30003, "Leonie", "Schmitt", "leonie.schmitt@example.org", "MS-0031"},
                      {20104, 30004, "Mehmet", "Yılmaz", "mehmet.yilmaz@example.org", "MS-0045"},
                      {20105, 30005, "Sophie", "Wagner", "sophie.wagner@example.org", "MS-0052"},
                      {20106, 30006, "Lukas", "Hoffmann", "", "MS-0060"}},
          .vehicles = {{7101, "HLF 20", "HLF", "Hilfeleistungslöschgruppenfahrzeug 20", "6210101",
                        "FW MS 01/46-01"},
                       {7102, "DLK 23-12", "DLK", "Drehleiter mit Korb 23-12", "6210102", "FW MS 01/33-01"},
                       {7103, "ELW 1", "ELW", "Einsatzleitwagen 1", "6210103", "FW MS 01/11-01"},
                       {7104, "MTF", "MTF", "Mannschaftstransportfahrzeug", "6210104", "FW MS 01/19-01"}},
      },
      Unit{
          .ucrID = 102,
          .clusterID = 5002,
          .name = "Löschgruppe Nordheim",
          .shortname = "LG Nordheim",
          .groups = {{9201, "Gruppe Nordheim"}, {9202, "Atemschutzgeräteträger"}, {9203, "Tagesalarm"}},
          .persons = {{20201, 30007, "Felix", "Schneider", "felix.schneider@example.org", "NH-0003"},
                      {20202, 30008, "Marie", "Fischer", "marie.fischer@example.org", "NH-0008"},
                      {20203, 30002, "Jonas", "Weber", "jonas.weber@example.org", "MS-0027"},
                      {20204, 30009, "Paul", "Krüger", "paul.krueger@example.org", "NH-0011"}},
          .vehicles = {{7201, "LF 10", "LF", "Löschgruppenfahrzeug 10", "6210201", "FW MS 02/44-01"},
                       {7202, "TSF-W", "TSF", "Tragkraftspritzenfahrzeug-Wasser", "6210202",
                        "FW MS 02/47-01"}},
      },
      Unit{
          .ucrID = 103,
          .clusterID = 5003,
          .name = "Jugendfeuerwehr Musterstadt",
          .shortname = "JF Musterstadt",
          .groups = {{9301, "Jugendgruppe"}, {9302, "Betreuer"}},
          .persons = {{20301, 30001, "Anna", "Becker", "anna.becker@example.org", "MS-0012"},
                      {20302, 30010, "Tim", "Richter", "tim.richter@example.org", "JF-0004"},
                      {20303, 30011, "Emma", "Koch", "emma.koch@example.org", "JF-0009"}},
          .vehicles = {{7301, "MTF Jugend", "MTF", "Mannschaftstransportfahrzeug", "6210301",
                        "FW MS 01/19-02"}},
      },
  };
  return account;
}

}  // namespace

const Account& sampleAccount() {
  // Initialisation of a local static is thread-safe, so the first requests may arrive at the same
  // time. Pointers from the look-ups on this account stay valid until the program exits.
  static const Account account = makeSampleAccount();
  return account;
}

}  // namespace kestrune::sim
