// Times extractCatalog followed by sortCatalog on a pull/all document of the
// size a large Divera account answers with: about 5 MiB holding a few thousand
// groups, persons and vehicles among much other data. Prints the measurements.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "divera/catalog.h"
#include "json/parse.h"

namespace {

using namespace kestrune;

// 5 << 20 is 5,242,880 bytes. pullDocument approaches this size from below and ends a few hundred
// bytes short of it.
constexpr size_t kDocumentBytes = 5u << 20;
constexpr int kGroups = 400;
constexpr int kPersons = 3000;
constexpr int kVehicles = 250;
constexpr int kRuns = 20;

// Nothing is escaped, which is enough for the ids passed here, as they are plain digits.
std::string quoted(const std::string& text) {
  return '"' + text + '"';
}

// Members keyed by id, as Divera writes its collections.
template <class Item>
std::string collection(int count, int firstID, Item item) {
  // Ids run without gaps from firstID to firstID + count - 1, so the groups get 1000 to 1399, and
  // the 1001 to 1003 named by each person exist among them. A count of 0 gives "{}".
  std::string out = "{";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    const int id = firstID + i;
    out += quoted(std::to_string(id)) + ':' + item(id);
  }
  return out + '}';
}

std::string pullDocument() {
  const std::string groups = collection(kGroups, 1000, [](int id) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":"Gruppe )" + std::to_string(id) + R"(","sort":3})";
  });
  const std::string persons = collection(kPersons, 50000, [](int id) {
    const std::string n = std::to_string(id);
    return R"({"id":)" + n + R"(,"firstname":"Vorname)" + n + R"(","lastname":"Nachname)" + n +
           R"(","email":"person)" + n + R"(@feuerwehr.example","foreign_id":"P-)" + n + R"(","ric":"12)" + n +
           R"(","cluster_id":1,"groups":[1001,1002,1003],"qualifications":)" +
           R"([{"id":1,"name":"Atemschutz"},{"id":2,"name":"Maschinist"}],)" +
           R"("status":{"id":2,"ts":1700000000,"note":"Im Dienst bis 18 Uhr, danach erreichbar per Telefon"}})";
  });
  const std::string vehicles = collection(kVehicles, 7000, [](int id) {
    const std::string n = std::to_string(id);
    return R"({"id":)" + n + R"(,"name":"HLF 20/)" + n + R"(","shortname":"HLF)" + n + R"(","issi":"62)" + n +
           R"(","opta":"FW 1/46-)" + n + R"(","fmsstatus":2,"lat":52.52,"lng":13.405})";
  });
  std::string document = R"({"success":true,"data":{"ucr_active":1,"ucr":{"1":{"id":1,"cluster_id":1,)"
                         R"("name":"FF Musterstadt"}},"cluster":{"id":1,"name":"FF Musterstadt","group":)" +
                         groups + R"(,"consumer":)" + persons + R"(,"vehicle":)" + vehicles +
                         R"(},"alarm":{"items":{)";
  // Old alarms make up the rest, as they do in real accounts; none of them is an item.
  const std::string text(400, 'T');
  // One alarm takes about 500 bytes, most of them its text. Stopping 1000 bytes early therefore
  // leaves room for the last alarm and the closing braces, and the document stays under
  // kDocumentBytes. Longer alarm texts need a larger margin.
  for (int id = 1; document.size() < kDocumentBytes - 1000; ++id) {
    if (id > 1) document += ',';
    document += quoted(std::to_string(id)) + R"(:{"id":)" + std::to_string(id) +
                R"(,"title":"Brandmeldeanlage","text":")" + text +
                R"(","address":"Hauptstr. 1","date":1700000000})";
  }
  // Closes, from the inside out, items, alarm, data and the document itself.
  return document + "}}}}";
}

// The document holds 400 groups, 3000 persons and 250 vehicles with distinct ids, so a total below
// 3650 means that extraction passed some over.
size_t itemCount(const divera::DiveraCatalog& c) {
  return divera::items(c.Units).size() + divera::items(c.Groups).size() + divera::items(c.Persons).size() +
         divera::items(c.Vehicles).size();
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  const std::string text = pullDocument();
  const Clock::time_point parseStart = Clock::now();
  const auto document = json::parse(text);
  const std::chrono::duration<double, std::milli> parsed = Clock::now() - parseStart;
  if (!document) {
    std::fprintf(stderr, "document: %s\n", document.error().text().c_str());
    return 1;
  }

  std::vector<double> runs;
  size_t items = 0;
  for (int i = 0; i < kRuns; ++i) {
    // Each run extracts into a new catalog from the same constant document, so the sort never
    // starts from an already sorted list. The clock is read again before the items are counted and
    // the catalog is destroyed, which keeps both out of the figure.
    const Clock::time_point start = Clock::now();
    divera::DiveraCatalog catalog = divera::extractCatalog(*document);
    divera::sortCatalog(catalog);
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    items = itemCount(catalog);
  }
  // The summary below relies on ascending order: front is the fastest run and back the slowest.
  // With 20 runs the median is runs[10], the upper of the two middle values.
  std::ranges::sort(runs);
  std::printf("document: %.2f MiB, %zu items, parsed in %.1f ms\n", text.size() / 1048576.0, items,
              parsed.count());
  std::printf("extractCatalog + sortCatalog over %d runs: min %.2f ms, median %.2f ms, max %.2f ms\n", kRuns,
              runs.front(), runs[runs.size() / 2], runs.back());
  return 0;
}
