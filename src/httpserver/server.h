// The service's HTTP face: the shared context of every request handler, the route
// table with its admin gate, assembled from one small table per area, and the
// handlers themselves. Handlers are functions from a request to its reply; the
// engine in src/http does the I/O and runs them on its I/O threads, so a handler that
// may block says so in its row or hands its work back (http/reply.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"
#include "config/store.h"
#include "http/handler.h"
#include "httpserver/client_address.h"
#include "httpserver/limits.h"
#include "journal/records.h"

namespace kestrune::divera {
class Client;
}
namespace kestrune::gateway {
class Delivery;
class Dispatcher;
struct DispatchResult;
class OutboxWorker;
class RuleMemory;
}  // namespace kestrune::gateway
namespace kestrune::journal {
class Journal;
class Outbox;
}  // namespace kestrune::journal
namespace kestrune::model {
struct InboundMessage;
}

namespace kestrune::httpserver {

class AcceptedTokensCache;
class HashGate;
class HashSlot;
class InFlight;
class LoginThrottle;
class SenderLimiter;
class Metrics;
class Services;
struct IngressAdapter;
struct IngressRoute;

// What the administrator did, or tried, that the log keeps a line of.
enum class AdminEvent {
  LoginFailed,
  LoginSucceeded,
  LoggedOut,
  PasswordChanged,
  PasswordChangeFailed,  // the current password was wrong
  SessionsEnded,
};

// One row of the route table: a pattern as http::Mux reads it, its handler, and
// whether the admin session gate guards it.
struct Route {
  std::string_view pattern;
  http::Handler handler;
  bool gated = false;
};

// How far the service lets its work grow; the defaults are those of httpserver/limits.h.
struct ServerOptions {
  size_t maxDeliveries = limits::kMaxDeliveriesInProgress;  // deliveries calling Divera at one time
};

class Server {
 public:
  // Serves through the long-lived objects of `services`, which must outlive the server.
  static Server New(const Services& services, ServerOptions options = {}) {
    return Server(services, options);
  }

  // Every route of the service with its handler, area by area.
  std::vector<Route> routes() const;

  // A router over `table`, each gated row behind requireAdmin, wrapped in the
  // security-header layers; a pattern the router refuses ends the process.
  http::Handler router(const std::vector<Route>& table) const;

  // The service's root handler: router(routes()).
  http::Handler Handler() const;

 private:
  Server(const Services& services, ServerOptions options);

  using Method = http::Response (Server::*)(const http::Request&) const;
  // A row whose handler calls `method` on this server on the I/O thread: `method` must not block.
  Route row(std::string_view pattern, Method method, bool gated) const;
  // A row whose handler calls `method` on this server on a worker thread, for methods that may block.
  Route blockingRow(std::string_view pattern, Method method, bool gated) const;

  // ---- The areas' route tables, each in the file of its area ----
  std::vector<Route> healthRoutes() const;
  std::vector<Route> loginRoutes() const;
  std::vector<Route> adminAPIRoutes() const;
  std::vector<Route> pageRoutes() const;
  std::vector<Route> ingressRoutes() const;
  std::vector<Route> journalRoutes() const;
  std::vector<Route> outboxRoutes() const;
  std::vector<Route> metricsRoutes() const;

  // GET /healthz: 200 with "ok", the current time and the journal's state.
  http::Response health(const http::Request& request) const;

  // Who sent `request`, through the trusted proxies of the current configuration.
  Client client(const http::Request& request) const;
  // GET /metrics: the metrics in Prometheus's text format for a request with
  // "Authorization: Bearer <server.metrics_token>"; 404 while that member is empty.
  http::Response metricsText(const http::Request& request) const;

  // ---- Admin login, session gate and password change ----
  // Runs `next` only for a request with a live session of the configured administrator:
  // signed with the current secret, unexpired, not ended by logout or a password change.
  // Every other request, of any method, gets 303 to "/login".
  http::Handler requireAdmin(http::Handler next) const;
  // Logs `event` of `user` from `client` in one line that a log watcher can match, such as
  // `login failed user="admin" addr=192.0.2.1`; never a password.
  void adminEvent(AdminEvent event, std::string_view user, const Client& client) const;
  // One of the password-hashing slots, or, when none frees up in time, an error of kind
  // Unavailable whose German text asks the user to try again shortly.
  base::Result<HashSlot> hashSlot() const;
  // GET /login: the login form, with or without a session.
  http::Response loginPage(const http::Request& request) const;
  // GET /login.css: the login form's stylesheet, with or without a session.
  http::Response loginStyle(const http::Request& request) const;
  // POST /login: with the right user name and password 303 to "/ui/" and a new session
  // cookie; otherwise the login form again with "Login fehlgeschlagen". A client with too
  // many failures gets 429 and one that finds every hashing slot busy 503, both with
  // Retry-After and without the password being looked at.
  http::Response login(const http::Request& request) const;
  // POST /logout: ends the request's session, also on the server, deletes the cookie in
  // the browser and answers 303 to "/login".
  http::Response logout(const http::Request& request) const;
  // POST /ui/password (gated): with the right current password stores the hash of a new
  // password of ten characters to 256 bytes, ends every other session and answers 303 to
  // "/ui/" with a fresh session cookie; a wrong current password counts as a failed login.
  http::Response changePassword(const http::Request& request) const;
  // POST /ui/sessions/end (gated): a new session secret, which ends every session, this
  // one included; 303 to "/login".
  http::Response endSessions(const http::Request& request) const;

  // ---- Admin configuration API, preview and Divera connection test ----
  // GET and PUT /ui/api/config (gated): the configuration without its two secrets and
  // the ended sessions, and its replacement, which keeps those stored at that moment.
  http::Response apiConfig(const http::Request& request) const;
  // GET /ui/api/vocabulary (gated): the source and target words the mapping editor offers,
  // with their German labels, and the time-zone names to pick from, so that the page never
  // keeps its own copy of them.
  http::Response apiVocabulary(const http::Request& request) const;
  // POST /ui/api/preview (gated): what a mapping would send for a test message and which
  // way it would go with what the service remembers now; sends nothing, changes nothing.
  http::Response apiPreview(const http::Request& request) const;
  // GET /ui/api/rules/capped (gated): the mappings whose hourly cap held back a delivery
  // within the last hour, with since when and until when.
  http::Response apiCapped(const http::Request& request) const;
  // POST /ui/test-divera (gated): one read-only Divera call, its answer passed through.
  http::Response testDivera(const http::Request& request) const;

  // ---- Admin journal API (gated) ----
  // GET /ui/api/journal: a page of entries, newest first, by the query's filters;
  // 400 with a German message for a parameter out of its range.
  http::Response apiJournal(const http::Request& request) const;
  // GET /ui/api/journal/{id}: one entry with its deliveries and their bodies; 404 when none.
  http::Response apiJournalEntry(const http::Request& request) const;
  // GET /ui/api/journal/stats: outcomes of the last 24 h and 7 days, refused senders,
  // dropped records and the database size.
  http::Response apiJournalStats(const http::Request& request) const;

  // ---- Admin outbox API (gated); 503 while the journal, which holds the outbox, is off ----
  // GET /ui/api/outbox: how many deliveries wait, since when, how many expired in the
  // last 24 h, and the waiting ones, oldest message first, in mapping order.
  http::Response apiOutbox(const http::Request& request) const;
  // POST /ui/api/outbox/{id}/send: the waiting delivery (and those before it in its
  // message) is attempted now; 404 when no delivery with that id waits.
  http::Response apiOutboxSend(const http::Request& request) const;
  // POST /ui/api/outbox/{id}/discard: the waiting delivery is given up and never sent,
  // recorded as an admin event; 404 when no delivery with that id waits.
  http::Response apiOutboxDiscard(const http::Request& request) const;

  // ---- Admin page ----
  // GET /ui/ and every GET path below it that no other route takes (gated): the admin page;
  // below /ui/api/ 404 {"error":"not found"} instead, since a script asked for data.
  http::Response ui(const http::Request& request) const;
  // GET /ui/assets/<path> (gated): the page's stylesheet and modules; 404 for other paths.
  http::Response uiAsset(const http::Request& request) const;
  // GET / and every GET path no other route takes: 302 to the admin page.
  http::Response rootRedirect(const http::Request& request) const;

  // ---- Divera catalog ----
  // GET /ui/api/divera247/catalog: the account's units, groups, persons and vehicles.
  http::Response apiDiveraCatalog(const http::Request& request) const;

  // ---- Ingress: the one path of every adapter's request ----
  // Checks the sender's token as soon as its channel is known, builds the message with
  // the route's function and delivers it; a client with too many refused tokens gets 429.
  http::Reply ingest(const IngressAdapter& adapter, const IngressRoute& route,
                     const http::Request& request) const;
  // Whether `cfg` lets everyone in or accepts the token `presented` for `source` and `channel`.
  bool authorized(const std::shared_ptr<const config::Config>& cfg, std::string_view source,
                  std::string_view channel, std::string_view presented) const;
  // What the ingress path knows of a request before its message is delivered.
  struct Arrival {
    std::shared_ptr<const config::Config> cfg;  // the one snapshot the request uses
    Client from;
    std::chrono::steady_clock::time_point started;
    // The token the request carries ("" for none), read once: it is checked, and hidden
    // wherever the journal would keep it.
    std::string token;
  };
  // Dispatches `message` on the arrival's snapshot under the request's stop token; only
  // deliveries that call Divera leave the I/O thread, holding no thread while they wait
  // for it, and beyond the bound on those the sender gets 503 with Retry-After at once.
  http::Reply deliver(const IngressAdapter& adapter, Arrival arrival, const http::Request& request,
                      model::InboundMessage message) const;
  // The reply to `dispatched`: the adapter's 200 reply with the results (and the id of
  // the message's journal entry), or the error logged and 502 with its text and the
  // results made before it; recorded in the journal and the metrics.
  http::Response answer(const IngressAdapter& adapter, const Arrival& arrival, const http::Request& request,
                        const gateway::Delivery& delivery, gateway::DispatchResult dispatched) const;
  // The reply to a request of `source` for `channel` from `from` whose token was not
  // accepted, counted and recorded as refused.
  http::Response refuse(std::string_view source, std::string_view channel, const Client& from) const;

  // ---- Recording in the journal and the metrics (ingress_journal.cpp) ----
  // Records the entry of a delivered `message` with its deliveries, under `entryId`
  // when the reply showed one, and counts them.
  void noteDelivery(const Arrival& arrival, const http::Request& request,
                    const model::InboundMessage& message, gateway::DispatchResult dispatched, int replyStatus,
                    std::optional<int64_t> entryId) const;
  // Records and counts a request of `source` for `channel` whose token was accepted but
  // whose body could not be read for `reason`; it was answered with `replyStatus`.
  void noteRejected(std::string_view source, std::string_view channel, const Arrival& arrival,
                    const http::Request& request, std::string reason, int replyStatus) const;
  // Records what an administrator (or someone trying to log in as `user`) did.
  void noteAdmin(journal::AdminEventKind kind, std::string_view user, const Client& from,
                 std::string detail = {}) const;

  config::Store& store;
  const gateway::Dispatcher& dispatcher;
  gateway::RuleMemory& ruleMemory;
  const divera::Client& divera;
  base::Logger& logger;
  const base::Clock& clock;
  journal::Journal& journal;
  journal::Outbox* outbox;              // null while the journal is off
  gateway::OutboxWorker* outboxWorker;  // null exactly when outbox is
  Metrics& metrics;
  // The accepted tokens of the current snapshot; derived from the store, never observable.
  std::shared_ptr<AcceptedTokensCache> tokens;
  // The bounds on guessing: password hashes at once, failed logins and refused sender
  // tokens per client address. Shared by copies of the server, like the requests they count.
  std::shared_ptr<HashGate> hashing;
  std::shared_ptr<LoginThrottle> logins;
  std::shared_ptr<SenderLimiter> senders;
  // The deliveries calling Divera now, shared by copies of the server.
  std::shared_ptr<InFlight> deliveries;
};

// Sets X-Content-Type-Options, X-Frame-Options and Referrer-Policy on every reply of
// `next`, and Strict-Transport-Security on those sent over the server's own TLS.
http::Handler securityHeaders(http::Handler next);

}  // namespace kestrune::httpserver
