// Every size limit, lifetime and count of the service's own handlers, in one
// place. The HTTP engine's limits (time-outs, its body cap) live in http/limits.h.
#pragma once

#include <chrono>
#include <cstddef>

namespace kestrune::httpserver::limits {

using namespace std::chrono_literals;

// ---- Admin side ----
// A configuration document sent by the admin page; the reader sees nothing beyond it.
inline constexpr size_t kConfigBodyLimit = 2'097'152;
// A preview request (a mapping and a test message).
inline constexpr size_t kPreviewBodyLimit = 1'048'576;
// A login lasts this long; it is not extended by use.
inline constexpr std::chrono::seconds kSessionLifetime = 12h;
// Shortest new admin password, in Unicode code points.
inline constexpr size_t kMinPasswordRunes = 10;

// ---- Ingress ----
// Bytes of a sender's body that are read; anything beyond is dropped without an error.
inline constexpr size_t kIngressBodyLimit = 1'048'576;
// Deliveries calling Divera at one time (ServerOptions can change it); a request
// beyond them is answered 503 at once, with Retry-After, instead of waiting its turn.
inline constexpr size_t kMaxDeliveriesInProgress = 4096;
inline constexpr std::chrono::seconds kDeliveriesRetryAfter = 5s;
// Time kept for writing a delivery's reply after its last Divera call: no call may run
// past the engine's write deadline less this, so the sender always learns the outcome.
inline constexpr std::chrono::milliseconds kDeliveryReplyMargin = 500ms;

}  // namespace kestrune::httpserver::limits
