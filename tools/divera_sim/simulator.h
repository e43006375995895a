// The simulated Divera 24/7 web API as one request handler: the access-key check,
// creating alarms, events and news, closing and listing alarms, pull/all and the
// version-3 user-cluster relations over a sample account, with the configured
// delay and failure modes. Every request is printed on arrival and when answered,
// never with its access key.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "divera_sim/account.h"
#include "divera_sim/alarms.h"
#include "divera_sim/console.h"
#include "divera_sim/options.h"
#include "divera_sim/timers.h"
#include "http/mux.h"
#include "http/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace kestrune::sim {

class Simulator {
 public:
  // `account` and `console` must outlive the simulator.
  Simulator(Options options, const Account& account, Console& console);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Answers one request; safe from many threads. Waits for the configured delay
  // first and, on a stalled path, until the client goes away.
  http::Response handle(const http::Request& request);

  // handle() as a server's handler: a delay holds no thread, a stall holds a worker.
  http::Reply serve(const http::Request& request);

  // The account the simulator serves.
  const Account& account() const { return account_; }

 private:
  struct CreateKind {
    std::string_view member;        // the body's one member: "Alarm"
    std::optional<size_t> counter;  // index into created_; alarms are counted by alarms_
  };

  // Prints the arrival line; returns the request's number.
  uint64_t arrive(const http::Request& request);
  // Prints the answer line (or that the client left) and passes `response` on.
  http::Response leave(const http::Request& request, uint64_t number, http::Response response);
  // The reply once any delay is over.
  http::Response answer(const http::Request& request);
  http::Response create(const http::Request& request, const CreateKind& kind);
  http::Response closeAlarm(const http::Request& request);
  http::Response listAlarms() const;
  http::Response pullAll(const http::Request& request) const;
  http::Response userClusterRelations(const http::Request& request) const;
  bool stalled(std::string_view path) const;
  // The failure reply while the first -fail-first creates and closes are not over; counts this one.
  std::optional<http::Response> injectedFailure();

  Options options_;
  const Account& account_;
  Console& console_;
  http::Mux mux_;
  std::atomic<uint64_t> received_{0};
  std::atomic<int64_t> writes_{0};                 // creates and closes past the access-key check
  std::array<std::atomic<int64_t>, 2> created_{};  // ids handed out to events and news
  AlarmBook alarms_;
  // Last, so that it ends first: its pending waits refer to everything above.
  Timers timers_;
};

// The request's path and query as printed: pairs named "accesskey" in any letter
// case are left out, and values of pairs whose name does not decode are masked.
std::string printableTarget(const http::Request& request);

// A received body as printed on one line: JSON written compactly, other bytes
// quoted, both cut after a fixed size with the full size noted.
std::string printableBody(std::string_view body);

}  // namespace kestrune::sim
