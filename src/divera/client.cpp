#include "divera/client.h"

#include <algorithm>

#include "divera/outgoing.h"
#include "divera/transport.h"
#include "json/write.h"

namespace kestrune::divera {
namespace {

// What a non-GET would have sent, in the member order of the echo.
Response dryRunEcho(std::string_view method, std::string_view path, std::optional<std::string_view> body) {
  Response echo;
  echo.StatusCode = 200;
  echo.ContentType = "application/json";
  echo.Body.reserve(json::kTextReserve);
  json::Writer w(echo.Body, json::Layout::Compact);
  w.beginObject();
  w.key("body");
  if (body) {
    w.raw(*body);
  } else {
    w.null();
  }
  w.key("dry_run");
  w.boolean(true);
  w.key("method");
  w.string(method);
  w.key("path");
  w.string(path);
  w.endObject();
  return echo;
}

// Error texts reach senders and the log. The URL in them never has its query,
// but a reply body or an odd base_url could still carry the key back to us.
base::Error withoutKey(base::Error error, std::string_view key) {
  if (key.empty() || error.text().find(key) == std::string::npos) return error;
  std::string text = error.text();
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return base::Error(std::move(text), error.kind());
}

bool isSuccess(int64_t status) {
  return status >= 200 && status <= 299;
}

base::ErrorKind kindOfStatus(int64_t status) {
  using enum base::ErrorKind;
  switch (status) {
    case 401:
      return Unauthenticated;
    case 403:
      return PermissionDenied;
    case 404:
      return NotFound;
    case 408:  // Divera gave up waiting for the request
    case 425:  // too early in a resumed TLS session
      return Unavailable;
    case 429:
      return ResourceExhausted;
    default:
      if (status >= 500 && status <= 599) return Unavailable;
      if (status >= 400 && status <= 499) return InvalidInput;
      return Internal;  // a redirect or an informational status, which we never ask for
  }
}

}  // namespace

Client::Client(std::function<config::DiveraConfig()> cfg)
    : cfg_(std::move(cfg)), transport_(std::make_unique<Transport>()) {}

Client::~Client() = default;

Result Client::Request(std::stop_token stop, std::string_view method, std::string_view path,
                       const Query& query, std::optional<json::Value> body) const {
  Call call{.method = std::string(method), .path = std::string(path), .query = query};
  std::string text;  // the body's, alive for the whole call
  if (body) {
    text = json::write(*body);
    call.body = text;
  }
  return Request(std::move(stop), cfg_(), std::move(call));
}

namespace {

// A call ready for the transport, or its result when no request goes out.
struct Planned {
  std::optional<Result> answered;
  Outgoing out;
  std::optional<std::string> payload;
};

Planned plan(const config::DiveraConfig& cfg, Call call) {
  Planned planned;
  if (cfg.DryRun && call.method != "GET") {
    planned.answered = Result{
        .response = dryRunEcho(call.method, call.path, call.body), .error = std::nullopt, .dryRun = true};
    return planned;
  }
  // Without a key there is nothing to authenticate with: the same failure as a key that Divera refuses.
  if (cfg.AccessKey.empty()) {
    planned.answered =
        Result{{}, base::Error("Divera247 access_key is empty", base::ErrorKind::Unauthenticated)};
    return planned;
  }
  auto out = planRequest(cfg, call.path, call.query);
  if (!out) {
    planned.answered = Result{{}, withoutKey(std::move(out.error()), cfg.AccessKey)};
    return planned;
  }
  if (call.deadline != std::chrono::steady_clock::time_point::max()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(call.deadline - std::chrono::steady_clock::now());
    out->timeout = std::clamp(left, std::chrono::milliseconds(1), out->timeout);
  }
  planned.out = std::move(*out);
  if (call.body) planned.payload.emplace(*call.body);
  return planned;
}

// What the caller learns of an exchange: a status outside 2xx is an error, and no
// error text carries the key.
Result judged(Result result, std::string_view key) {
  if (!result.error && !isSuccess(result.response.StatusCode)) {
    std::string text = "Divera247 API HTTP ";
    text += std::to_string(result.response.StatusCode);
    text += ": ";
    text += result.response.Body;
    result.error = base::Error(std::move(text), kindOfStatus(result.response.StatusCode));
  }
  if (result.error) result.error = withoutKey(std::move(*result.error), key);
  return result;
}

}  // namespace

void Client::start(std::stop_token stop, const config::DiveraConfig& settings, Call call, Done done) const {
  const std::string method = call.method;
  Planned planned = plan(settings, std::move(call));
  if (planned.answered) return transport_->answer(std::move(*planned.answered), std::move(done));
  transport_->start(std::move(stop), method, planned.out, std::move(planned.payload),
                    [key = settings.AccessKey, done = std::move(done)](Result result) mutable {
                      done(judged(std::move(result), key));
                    });
}

Result Client::Request(std::stop_token stop, const config::DiveraConfig& cfg, Call call) const {
  const std::string method = call.method;
  Planned planned = plan(cfg, std::move(call));
  // Answered here, on the caller's thread: a dry run waits for nobody.
  if (planned.answered) return std::move(*planned.answered);
  return judged(transport_->send(std::move(stop), method, planned.out, std::move(planned.payload)),
                cfg.AccessKey);
}

bool transient(const Result& result) {
  if (result.ok()) return false;
  switch (result.response.StatusCode) {
    case 0: {
      const base::ErrorKind kind = result.error->kind();
      return kind == base::ErrorKind::Unavailable || kind == base::ErrorKind::DeadlineExceeded;
    }
    case 408:
    case 425:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      return false;
  }
}

std::string createPath(std::string_view kind) {
  std::string path = "/api/v2/";
  path += kind;
  return path;
}

Result Client::Create(std::stop_token stop, std::string_view kind, json::Value body) const {
  return Request(std::move(stop), "POST", createPath(kind), {}, std::move(body));
}

std::string closePath(int64_t id) {
  return "/api/v2/alarms/close/" + std::to_string(id);
}

json::Value closeBody(std::string report) {
  return json::Object{{"Alarm", json::Object{{"closed", true}, {"report", std::move(report)}}}};
}

Result Client::PullAll(std::stop_token stop, const Query& query) const {
  return Request(std::move(stop), "GET", "/api/v2/pull/all", query);
}

Result Client::ListUserClusterRelations(std::stop_token stop, std::optional<int64_t> clusterID) const {
  Query query;
  if (clusterID && *clusterID > 0) query["clusterId"] = {std::to_string(*clusterID)};
  return Request(std::move(stop), "GET", "/api/v3/user-cluster-relations", query);
}

}  // namespace kestrune::divera
