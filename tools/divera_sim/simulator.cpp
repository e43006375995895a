#include "divera_sim/simulator.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "divera_sim/documents.h"
#include "divera_sim/limits.h"
#include "http/values.h"
#include "json/parse.h"
#include "json/write.h"

namespace kestrune::sim {
namespace {

// "[12] ", which ties the lines of one request together.
std::string tag(uint64_t number) {
  return '[' + std::to_string(number) + "] ";
}

http::Response jsonResponse(int status, const json::Value& value) {
  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", "application/json");
  response.body = json::write(value);
  response.body += '\n';
  return response;
}

http::Response failure(int status, std::string_view message) {
  return jsonResponse(status, errorDocument(message));
}

// Waits until `stop` fires or `duration` has passed; nullopt waits for `stop` alone.
void waitFor(std::stop_token stop, std::optional<std::chrono::milliseconds> duration) {
  std::mutex mu;
  std::condition_variable_any never;
  std::unique_lock lock(mu);
  const auto nothing = [] { return false; };
  if (duration) {
    never.wait_for(lock, stop, *duration, nothing);
  } else {
    never.wait(lock, stop, nothing);
  }
}

std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The unit a version-2 request is about: the one its "ucr" names, else the key's
// first; nullptr when "ucr" names no unit of the key.
const Unit* requestedUnit(const Account& account, const http::Values& query) {
  const std::string_view ucr = http::firstValue(query, "ucr");
  if (ucr.empty()) return &account.units.front();
  const std::optional<int64_t> id = parseInteger(ucr);
  return id ? account.unitByUCR(*id) : nullptr;
}

http::Response noSuchUnit(const http::Values& query) {
  return failure(403, "Forbidden: no access to ucr " + base::goQuote(http::firstValue(query, "ucr")));
}

// What the answer line shows of a reply: errors and the replies to creates in
// full, the large documents only by their size.
std::string replySummary(const http::Request& request, const http::Response& response) {
  if (request.method != "POST" && response.status < 300) {
    std::string size = "(";
    size += std::to_string(response.body.size());
    size += " bytes)";
    return size;
  }
  std::string_view body = response.body;
  if (body.ends_with('\n')) body.remove_suffix(1);
  return printableBody(body);
}

}  // namespace

Simulator::Simulator(Options options, const Account& account, Console& console)
    : options_(std::move(options)), account_(account), console_(console) {
  static constexpr CreateKind kAlarm{"Alarm", 0};
  static constexpr CreateKind kEvent{"Event", 1};
  static constexpr CreateKind kNews{"News", 2};
  const auto route = [this](std::string_view pattern, http::Handler handler) {
    // The patterns are fixed, so a refusal is a fault of this file.
    if (auto status = mux_.handle(pattern, std::move(handler)); !status) {
      std::cerr << "divera-sim: route " << pattern << ": " << status.error().text() << '\n';
      std::abort();
    }
  };
  route("POST /api/v2/alarms", [this](const http::Request& r) { return create(r, kAlarm); });
  route("POST /api/v2/events", [this](const http::Request& r) { return create(r, kEvent); });
  route("POST /api/v2/news", [this](const http::Request& r) { return create(r, kNews); });
  route("GET /api/v2/pull/all", [this](const http::Request& r) { return pullAll(r); });
  route("GET /api/v3/user-cluster-relations",
        [this](const http::Request& r) { return userClusterRelations(r); });
}

http::Response Simulator::handle(const http::Request& request) {
  const uint64_t number = ++received_;
  std::string arrival = tag(number) + request.method + ' ' + printableTarget(request);
  if (!request.body.empty()) arrival += ' ' + printableBody(request.body);
  console_.print(arrival);

  http::Response response = answer(request, number);
  if (request.stop.stop_requested()) {
    console_.print(tag(number) + "client went away, reply dropped");
  } else {
    console_.print(tag(number) + "-> " + std::to_string(response.status) + ' ' +
                   replySummary(request, response));
  }
  return response;
}

http::Response Simulator::answer(const http::Request& request, uint64_t number) {
  if (stalled(request.path)) {
    console_.print(tag(number) + "stalling until the client gives up");
    waitFor(request.stop, std::nullopt);
    return failure(503, "stalled");
  }
  if (options_.delay.count() > 0) waitFor(request.stop, options_.delay);
  const http::Values query = request.query();
  const std::string_view key = http::firstValue(query, "accesskey");
  if (key.empty() || !base::constantTimeEqual(key, options_.accessKey)) {
    return failure(403, "Forbidden: access_key missing or invalid");
  }
  return mux_.serve(request);
}

bool Simulator::stalled(std::string_view path) const {
  for (const std::string& stalledPath : options_.stalledPaths) {
    if (stalledPath == path) return true;
  }
  return false;
}

http::Response Simulator::create(const http::Request& request, const CreateKind& kind) {
  const http::Values query = request.query();
  const Unit* unit = requestedUnit(account_, query);
  if (!unit) return noSuchUnit(query);

  const base::Result<json::Value> body = json::parse(request.body);
  if (!body || !body->is_object()) return failure(400, "the body must be a JSON object");
  const json::Value* item = body->get_object().if_contains(kind.member);
  if (!item || !item->is_object()) {
    return failure(400, "the body must hold the object \"" + std::string(kind.member) + '"');
  }
  const json::Value* title = item->get_object().if_contains("title");
  if (!title || !title->is_string() || title->get_string().empty()) {
    return failure(400, std::string(kind.member) + ".title: a title is required");
  }

  const int64_t id = ++created_[kind.counter];
  return jsonResponse(200, createdDocument(id, *unit, title->get_string(), base::now().seconds));
}

http::Response Simulator::pullAll(const http::Request& request) const {
  const http::Values query = request.query();
  const Unit* unit = requestedUnit(account_, query);
  if (!unit) return noSuchUnit(query);
  for (const int64_t failing : options_.failingUCRs) {
    if (failing == unit->ucrID) return failure(500, "Internal Server Error");
  }
  return jsonResponse(200, pullAllDocument(account_, *unit, options_.v2Persons));
}

http::Response Simulator::userClusterRelations(const http::Request& request) const {
  if (options_.v3Forbidden) return failure(403, "Forbidden: this access key may not use the v3 API");
  const http::Values query = request.query();
  const std::string_view clusterText = http::firstValue(query, "clusterId");
  std::optional<int64_t> clusterID;
  if (!clusterText.empty()) {
    clusterID = parseInteger(clusterText);
    if (!clusterID) return failure(400, "clusterId " + base::goQuote(clusterText) + " is no integer");
  }
  return jsonResponse(200, sim::userClusterRelations(account_, clusterID));
}

std::string printableTarget(const http::Request& request) {
  std::string out = request.path;
  char separator = '?';
  std::string_view rest = request.rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::string_view name = pair.substr(0, pair.find('='));
    const http::ParsedValues decoded = http::parseQuery(name);
    const bool readable = !decoded.error && decoded.values.size() == 1;
    if (readable && http::equalFold(decoded.values.begin()->first, "accesskey")) continue;
    out += separator;
    separator = '&';
    if (readable) {
      out += pair;
    } else {
      // A pair we cannot read could still hold a key in an odd spelling.
      out += name;
      out += "=***";
    }
  }
  return out;
}

std::string printableBody(std::string_view body) {
  const base::Result<json::Value> value = json::parse(body);
  std::string text = value ? json::write(*value) : base::goQuote(body.substr(0, limits::kPrintedBodyBytes));
  if (text.size() <= limits::kPrintedBodyBytes) return text;
  text.resize(limits::kPrintedBodyBytes);
  return base::toValidUTF8(text) + "... (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace kestrune::sim
