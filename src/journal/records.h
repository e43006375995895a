// The records the journal keeps: an entry per ingress request that passed the
// token check with the Divera requests made for it, senders that were refused,
// and what administrators did. Plain values; the journal cuts their texts to its
// limits, and secrets are taken out of a sender's body before it is stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"
#include "json/value.h"

namespace kestrune::journal {

// Each value is stored by its name, so new ones need no migration. Rejected: the
// token was accepted but the body could not be read (the reply was 400); such an
// entry keeps why in its message. Queued: some deliveries wait in the outbox to be
// sent again.
enum class Outcome { Delivered, DryRun, NoMatch, Failed, Partial, Suppressed, Rejected, Queued };
enum class DeliveryKind { Alarm, Event, News, Close };
enum class AdminEventKind {
  LoginOK,
  LoginFailed,
  ConfigSaved,
  PasswordChanged,
  DiveraTest,
  OutboxDiscarded,
};

// "delivered", "dry_run", "no_match", "failed", "partial", "suppressed", "rejected",
// "queued".
std::string_view name(Outcome outcome);
// "alarm", "event", "news", "close".
std::string_view name(DeliveryKind kind);
// "login_ok", "login_failed", "config_saved", "password_changed", "divera_test",
// "outbox_discarded".
std::string_view name(AdminEventKind kind);
// The value whose name is `text` exactly, or nothing.
template <class Enum>
std::optional<Enum> fromName(std::string_view text);

// One Divera request made for an entry, with mapping id and name as they were then.
struct Delivery {
  std::string mappingId{};
  std::string mappingName{};
  DeliveryKind kind = DeliveryKind::Alarm;
  std::string method{};
  std::string path{};
  std::string requestBody{};
  int64_t status = 0;                 // Divera's HTTP status; 0 when no answer came
  std::string response{};             // Divera's reply body
  std::optional<int64_t> objectId{};  // the reply's data.id, the created object
  std::string error{};
  std::chrono::microseconds duration{};
  bool dryRun = false;
  // Timed out after the request was sent: Divera may have acted on it anyway.
  bool uncertain = false;
  // Why no request was made although the mapping matched ("" when one was made or tried).
  std::string suppressed{};
  bool operator==(const Delivery&) const = default;
};

// The sender's decoded body as JSON text, marked when it was cut.
struct RawJSON {
  std::string text{};
  bool truncated = false;
  bool operator==(const RawJSON&) const = default;
};

struct Entry {
  base::Instant receivedAt{};
  std::string source{};
  std::string channel{};
  std::string title{};
  std::string message{};
  std::string address{};
  int64_t priority = 0;
  std::string senderAddress{};  // the peer that sent the request
  int64_t bodySize = 0;         // bytes of the request body
  RawJSON raw{};
  Outcome outcome = Outcome::Delivered;
  int64_t replyStatus = 0;  // HTTP status of the reply to the sender
  std::chrono::microseconds duration{};
  std::vector<Delivery> deliveries{};
  // The outbox message holding this entry's deliveries still to be sent.
  std::optional<int64_t> outboxMessage{};
  bool operator==(const Entry&) const = default;
};

// A later attempt at a delivery of an outbox message, kept with the entry that
// queued it; `settled` is the entry's outcome once nothing of it waits any more.
// Without a delivery it only settles the entry (a delivery expired unsent).
struct Attempt {
  int64_t outboxMessage = 0;
  std::optional<Delivery> delivery{};
  std::optional<Outcome> settled{};
};

// A request turned away for a wrong or missing token; the journal keeps a count
// per source and channel with the last address and time, never a body or token.
struct Refused {
  base::Instant at{};
  std::string source{};
  std::string channel{};
  std::string senderAddress{};
};

struct AdminEvent {
  base::Instant at{};
  AdminEventKind kind = AdminEventKind::LoginOK;
  std::string user{};
  std::string address{};
  std::string detail{};
};

// An entry under the id the journal reserved for it (Journal::reserveEntryId), which
// the sender's reply may already have shown. A plain Entry is numbered when written.
struct NumberedEntry {
  int64_t id = 0;
  Entry entry{};
};

// A mapping sent a message with this key (its digest, never the text): repeats within
// the mapping's window are not sent again, after a restart too. `forget` takes the mark
// back (the send it stood for never reached Divera).
struct KeySent {
  std::string mappingId{};
  std::string key{};
  base::Instant at{};
  bool forget = false;
  bool operator==(const KeySent&) const = default;
};

// Alarm `alarmId` was created for a message with this key digest and is open, or
// (`closed`) no longer is, so that a message saying the cause is gone can close it.
struct KeyAlarm {
  std::string key{};
  int64_t alarmId = 0;
  std::string mappingId{};
  base::Instant at{};
  bool closed = false;
  bool operator==(const KeyAlarm&) const = default;
};

using Record = std::variant<Entry, NumberedEntry, Refused, AdminEvent, KeySent, KeyAlarm, Attempt>;

// Takes secrets out of a sender's decoded body: the values of the "token" and
// "auth" parameters under its "query" member (where the query of a request is
// kept), members named Authorization or X-Gotify-Key at any depth (names in any
// case), and every text that contains `presentedToken`, the token the request
// carried, when that is not empty. Redacted values read "[redacted]".
void redactSecrets(json::Object& raw, std::string_view presentedToken = {});

// The body as the journal stores it: redacted as above, written as JSON and cut
// to limits::kMaxBodyBytes at a character boundary, marked when cut.
RawJSON storedRaw(const json::Object& raw, std::string_view presentedToken = {});

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence; true when it cut.
bool cut(std::string& text, size_t limit);

// Cuts every text of `record` to the journal's limits at a character boundary.
void clip(Record& record);

}  // namespace kestrune::journal
