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
// Longest password read at login or accepted as a new one: the hash's work grows with it.
inline constexpr size_t kMaxPasswordBytes = 256;
// A login waits this long for one of the password-hashing slots (half the cores,
// at least one) before it is told to come back after kHashBusyRetryAfter.
inline constexpr std::chrono::milliseconds kHashSlotWait = 2s;
inline constexpr std::chrono::seconds kHashBusyRetryAfter = 1s;
// Failed logins per client address: this many within the window lock the address
// out, first for kFirstLockout, each further lock twice as long up to kLongestLockout.
inline constexpr size_t kLoginFailuresAllowed = 5;
inline constexpr std::chrono::seconds kLoginFailureWindow = 15min;
inline constexpr std::chrono::seconds kFirstLockout = 1min;
inline constexpr std::chrono::seconds kLongestLockout = 15min;
// Sessions ended by logout that are remembered until they expire; one logout more
// within a session lifetime ends every session instead.
inline constexpr size_t kMaxRevokedSessions = 256;
// Bytes of a user name written to the log.
inline constexpr size_t kLoggedUserBytes = 64;
// Browsers that reached us over our own TLS keep to HTTPS for this long (a year).
inline constexpr std::chrono::seconds kHSTSMaxAge = 365 * 24h;

// ---- Journal and metrics ----
// How often the log is told of journal records dropped meanwhile.
inline constexpr std::chrono::milliseconds kDroppedReportInterval = 1min;

// ---- Ingress ----
// Bytes of a sender's body that are read; anything beyond is dropped without an error.
inline constexpr size_t kIngressBodyLimit = 1'048'576;
// The "expires" of an ntfy reply lies this far after the message's time: how long an
// ntfy server keeps a message by default, which its clients expect. Nothing is kept here.
inline constexpr std::chrono::seconds kNtfyReplyExpiry = 12h;

// Failed token checks per client address: a bucket of this many, refilled by one
// per kSenderCheckRefill; an empty bucket refuses every ingress request, and its
// refusals are logged once per kSenderLimitLogInterval.
inline constexpr size_t kSenderCheckBurst = 30;
inline constexpr std::chrono::seconds kSenderCheckRefill = 1min;
inline constexpr std::chrono::seconds kSenderLimitLogInterval = 1min;

// Deliveries calling Divera at one time (ServerOptions can change it); a request
// beyond them is answered 503 at once, with Retry-After, instead of waiting its turn.
inline constexpr size_t kMaxDeliveriesInProgress = 4096;
inline constexpr std::chrono::seconds kDeliveriesRetryAfter = 5s;
// Time kept for writing a delivery's reply after its last Divera call: no call may run
// past the engine's write deadline less this, so the sender always learns the outcome.
inline constexpr std::chrono::milliseconds kDeliveryReplyMargin = 500ms;

// ---- Per-address tables ----
// Client addresses each table (failed logins, failed token checks) remembers; the
// one seen least recently makes room for a new one.
inline constexpr size_t kTrackedAddresses = 10'000;

}  // namespace kestrune::httpserver::limits
