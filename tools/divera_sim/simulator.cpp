/*
 * Turns an HTTP request into a simulated reply: number and print it, wait if configured, check the
 * key, route it, print the outcome. handle() does this on the calling thread, while serve()
 * chooses between a blocking, an immediate and a timer-driven reply; arrive() and leave() frame
 * all three. answer() checks the access key before mux_ sees the request, so the route handlers
 * don't check it again. Creates and closes pass injectedFailure() first. Alarms are kept in
 * alarms_ for later listing and closing, whereas an event or news item leaves behind just an
 * advanced counter in created_.
 */
#include "divera_sim/simulator.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"
#include "divera_sim/documents.h"
#include "divera_sim/limits.h"
#include "divera_sim/wait.h"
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

// The whole text must be one decimal integer: "12" and "-3" pass, while "", "+12", "12a" and
// values beyond int64_t give nullopt.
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
  // An empty "ucr" counts like a missing one. The account must hold at least one unit for front()
  // to be valid.
  if (ucr.empty()) return &account.units.front();
  const std::optional<int64_t> id = parseInteger(ucr);
  return id ? account.unitByUCR(*id) : nullptr;
}

// The text member `name` of `object`, or the empty text when it is absent or no text.
std::string_view textMember(const json::Object& object, std::string_view name) {
  // The returned view points into `object`, so the parsed body must outlive it.
  const json::Value* value = object.if_contains(name);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// Also answers a "ucr" that is no integer, since requestedUnit() returns nullptr for that as well.
http::Response noSuchUnit(const http::Values& query) {
  return failure(403, "Forbidden: no access to ucr " + base::goQuote(http::firstValue(query, "ucr")));
}

// What the answer line shows of a reply: errors and the replies to creates in
// full, the large documents only by their size.
std::string replySummary(const http::Request& request, const http::Response& response) {
  // A successful GET prints as "(1234 bytes)", a size that includes the newline jsonResponse()
  // appends. A failed GET falls through and shows its message.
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
  // Static, so that the handlers kept in mux_ can use these after the constructor returns. The
  // numbers index created_; without one, create() opens an alarm in alarms_ instead.
  static constexpr CreateKind kAlarm{"Alarm", std::nullopt};
  static constexpr CreateKind kEvent{"Event", 0};
  static constexpr CreateKind kNews{"News", 1};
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
  route("POST /api/v2/alarms/close/{id}", [this](const http::Request& r) { return closeAlarm(r); });
  route("GET /api/v2/alarms", [this](const http::Request&) { return listAlarms(); });
  route("GET /api/v2/pull/all", [this](const http::Request& r) { return pullAll(r); });
  route("GET /api/v3/user-cluster-relations",
        [this](const http::Request& r) { return userClusterRelations(r); });
}

http::Response Simulator::handle(const http::Request& request) {
  const uint64_t number = arrive(request);
  if (stalled(request.path)) {
    console_.print(tag(number) + "stalling until the client gives up");
    waitFor(request.stop, std::nullopt);
    // The wait ended because the stop token fired, so leave() logs the client as gone; the 503
    // merely gives the function something to return.
    return leave(request, number, failure(503, "stalled"));
  }
  // A client that leaves during the delay ends the wait early, yet answer() still runs, so a
  // create or close takes effect even though its reply is dropped.
  if (options_.delay.count() > 0) waitFor(request.stop, options_.delay);
  return leave(request, number, answer(request));
}

// The deferred replies hold `request` by reference, so the caller must keep it alive until the
// reply has been given.
http::Reply Simulator::serve(const http::Request& request) {
  // A stall ends only with the client, and stalls are rare: one thread each will do.
  if (stalled(request.path)) return http::Reply::blocking([this, &request] { return handle(request); });
  if (options_.delay.count() == 0) return handle(request);
  // Thousands of delayed requests at once must not take a thread each.
  const uint64_t number = arrive(request);
  // The number and the arrival line are taken before the timer is set, so the console shows a
  // request when it comes in, not when its delay is over.
  return http::Reply::later([this, &request, number](http::Respond respond) {
    timers_.after(options_.delay, request.stop,
                  [this, &request, number, respond = std::move(respond)]() mutable {
                    // Delayed answers are worked out one after another on the timers' thread, so a
                    // slow step in answer() would hold up the others.
                    respond(leave(request, number, answer(request)));
                  });
  });
}

uint64_t Simulator::arrive(const http::Request& request) {
  // The atomic increment gives concurrent requests distinct numbers, starting at 1.
  const uint64_t number = ++received_;
  std::string arrival = tag(number) + request.method + ' ' + printableTarget(request);
  if (!request.body.empty()) arrival += ' ' + printableBody(request.body);
  console_.print(arrival);
  return number;
}

http::Response Simulator::leave(const http::Request& request, uint64_t number, http::Response response) {
  if (request.stop.stop_requested()) {
    console_.print(tag(number) + "client went away, reply dropped");
  } else {
    console_.print(tag(number) + "-> " + std::to_string(response.status) + ' ' +
                   replySummary(request, response));
  }
  return response;
}

http::Response Simulator::answer(const http::Request& request) {
  const http::Values query = request.query();
  const std::string_view key = http::firstValue(query, "accesskey");
  // A refusal here comes before routing: an unknown path with a wrong key gets 403, and a refused
  // create does not use up one of the injected failures.
  if (key.empty() || !base::constantTimeEqual(key, options_.accessKey)) {
    return failure(403, "Forbidden: access_key missing or invalid");
  }
  // Every route answers at once.
  return http::resolve(mux_.serve(request));
}

std::optional<http::Response> Simulator::injectedFailure() {
  // Counts on after the failures are over. With failFirst 2, the calls see 1, 2 and 3: the first
  // two are refused and the third passes. As the increment is atomic, concurrent requests cannot
  // share a number and exceed the limit.
  const int64_t seen = ++writes_;
  if (seen > options_.failFirst) return std::nullopt;
  std::string message(http::statusText(options_.failStatus));
  // A status without a standard text still needs a readable message, such as "Error (simulated
  // failure 1 of 2)".
  if (message.empty()) message = "Error";
  message +=
      " (simulated failure " + std::to_string(seen) + " of " + std::to_string(options_.failFirst) + ')';
  http::Response response = failure(options_.failStatus, message);
  if (options_.retryAfterS) response.headers.set("Retry-After", std::to_string(*options_.retryAfterS));
  return response;
}

bool Simulator::stalled(std::string_view path) const {
  for (const std::string& stalledPath : options_.stalledPaths) {
    // Compares the full path, whatever the method: stalling "/api/v2/alarms" holds up both listing
    // and creating, but not "/api/v2/alarms/close/5".
    if (stalledPath == path) return true;
  }
  return false;
}

// Checks run from the unit to the body to the title, and an id is handed out after the last of
// them, so a refused request uses up no id.
http::Response Simulator::create(const http::Request& request, const CreateKind& kind) {
  // An overloaded Divera refuses before it looks at the request.
  if (auto refused = injectedFailure()) return *std::move(refused);
  const http::Values query = request.query();
  const Unit* unit = requestedUnit(account_, query);
  if (!unit) return noSuchUnit(query);

  const base::Result<json::Value> body = json::parse(request.body);
  if (!body || !body->is_object()) return failure(400, "the body must be a JSON object");
  const json::Value* item = body->get_object().if_contains(kind.member);
  if (!item || !item->is_object()) {
    return failure(400, "the body must hold the object \"" + std::string(kind.member) + '"');
  }
  const std::string_view title = textMember(item->get_object(), "title");
  // Reached for a missing title and for one that is no text too, because textMember() turns both
  // into the empty text.
  if (title.empty()) return failure(400, std::string(kind.member) + ".title: a title is required");

  const int64_t createdAt = base::now().seconds;
  int64_t id = 0;
  if (kind.counter) {
    // Events and news count separately from 1, so the first event and the first news item both get
    // id 1.
    id = ++created_[*kind.counter];
  } else {
    const std::string_view text = textMember(item->get_object(), "text");
    id = alarms_.open(unit->clusterID, std::string(title), std::string(text), createdAt).id;
  }
  return jsonResponse(200, createdDocument(id, *unit, title, createdAt));
}

http::Response Simulator::closeAlarm(const http::Request& request) {
  if (auto refused = injectedFailure()) return *std::move(refused);
  const std::string_view idText = request.pathValue("id");
  const std::optional<int64_t> id = parseInteger(idText);
  const auto unknown = [idText] {
    return failure(404, "Not Found: no alarm with id " + base::goQuote(idText));
  };
  // An id that is no integer gets 404 before the body is looked at; an integer that names no alarm
  // is found out last, so a bad body wins there with 400.
  if (!id) return unknown();

  const base::Result<json::Value> body = json::parse(request.body);
  const json::Object* alarm = nullptr;
  if (body && body->is_object()) {
    const json::Value* member = body->get_object().if_contains("Alarm");
    if (member && member->is_object()) alarm = &member->get_object();
  }
  const json::Value* closed = alarm ? alarm->if_contains("closed") : nullptr;
  // Requires the JSON value true: a missing member, false, 1, "true" and an unparsable body end in
  // the same 400.
  if (!closed || !closed->is_bool() || !closed->get_bool()) {
    return failure(400, "the body must hold {\"Alarm\": {\"closed\": true}}");
  }
  const json::Value* report = alarm->if_contains("report");
  // Checked here because textMember() would silently turn a number or null into an empty report.
  // Leaving the report out is fine and closes with an empty one.
  if (report && !report->is_string()) return failure(400, "Alarm.report: the report must be a text");

  auto result = alarms_.close(*id, std::string(textMember(*alarm, "report")), base::now().seconds);
  if (!result) {
    if (result.error() == CloseRefusal::unknown) return unknown();
    return failure(400, "Bad Request: alarm " + std::to_string(*id) + " is closed already");
  }
  return jsonResponse(200, alarmDocument(*result));
}

http::Response Simulator::listAlarms() const {
  return jsonResponse(200, alarmListDocument(alarms_.newestFirst()));
}

http::Response Simulator::pullAll(const http::Request& request) const {
  const http::Values query = request.query();
  const Unit* unit = requestedUnit(account_, query);
  if (!unit) return noSuchUnit(query);
  for (const int64_t failing : options_.failingUCRs) {
    // Compares the resolved unit, so a request without "ucr" fails too when the key's first unit
    // is listed.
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
  // The qualifier is needed: inside the class the plain name finds this member function, which
  // hides the free function that builds the document.
  return jsonResponse(200, sim::userClusterRelations(account_, clusterID));
}

std::string printableTarget(const http::Request& request) {
  std::string out = request.path;
  // Becomes '&' once a pair has been printed, so leaving out the first pair still gives a proper
  // query: "accesskey=k&ucr=5" prints as "?ucr=5".
  char separator = '?';
  std::string_view rest = request.rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const std::string_view name = pair.substr(0, pair.find('='));
    // The name is decoded before the comparison, so an escaped spelling such as "access%6Bey" is
    // recognised and left out as well.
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
  // Writing the parsed value anew drops line breaks between tokens and escapes those inside texts.
  // Other bytes are cut before quoting, which can lengthen them, so the size check below applies
  // to both.
  std::string text = value ? json::write(*value) : base::goQuote(body.substr(0, limits::kPrintedBodyBytes));
  if (text.size() <= limits::kPrintedBodyBytes) return text;
  text.resize(limits::kPrintedBodyBytes);
  // The cut counts bytes and may split a character, which toValidUTF8() repairs. The size noted is
  // that of the received body, not of the compact text.
  return base::toValidUTF8(text) + "... (" + std::to_string(body.size()) + " bytes)";
}

}  // namespace kestrune::sim
