/*
 * Writes the 200 reply to a delivered message in three dialects. Each function fills its own reply
 * struct from the message and the delivery results, and the recordFields overload for that struct
 * fixes the JSON names and their order. The Gotify and ntfy replies also take an id from
 * deliveredMessageID, which prefers the journal entry's id and otherwise draws a random one.
 */
#include "httpserver/delivered_reply.h"

#include <cstring>
#include <string>

#include "base/random.h"
#include "httpserver/limits.h"
#include "httpserver/replies.h"
#include "json/record.h"

namespace kestrune::httpserver {
namespace {

struct PlainReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results{};
};

struct GotifyReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results{};
  int64_t id = 0;
  int64_t appid = 0;
  std::string message{};
  std::string title{};
  int64_t priority = 0;
  base::Instant date{};
  json::Object extras{};
};

struct NtfyReply {
  bool ok = true;
  std::vector<model::DeliveryResult> results{};
  std::string id{};
  int64_t time = 0;
  int64_t expires = 0;
  // Set by no caller, so this default is what every ntfy reply carries.
  std::string event = "message";
  std::string topic{};
  std::string title{};
  std::string message{};
  int64_t priority = 0;
  std::vector<std::string> tags{};
};

json::Fields<PlainReply> recordFields(std::type_identity<PlainReply>) {
  static constexpr json::Field<PlainReply> fields[] = {
      json::field<&PlainReply::ok>("ok"),
      json::field<&PlainReply::results>("results"),
  };
  return fields;
}

json::Fields<GotifyReply> recordFields(std::type_identity<GotifyReply>) {
  static constexpr json::Field<GotifyReply> fields[] = {
      json::field<&GotifyReply::ok>("ok"),
      json::field<&GotifyReply::results>("results"),
      json::field<&GotifyReply::id>("id"),
      json::field<&GotifyReply::appid>("appid"),
      json::field<&GotifyReply::message>("message"),
      json::field<&GotifyReply::title>("title"),
      json::field<&GotifyReply::priority>("priority"),
      json::field<&GotifyReply::date>("date"),
      json::field<&GotifyReply::extras>("extras"),
  };
  return fields;
}

// Title, priority and tags are dropped from the JSON when empty; message is written even then.
json::Fields<NtfyReply> recordFields(std::type_identity<NtfyReply>) {
  static constexpr json::Field<NtfyReply> fields[] = {
      json::field<&NtfyReply::ok>("ok"),
      json::field<&NtfyReply::results>("results"),
      json::field<&NtfyReply::id>("id"),
      json::field<&NtfyReply::time>("time"),
      json::field<&NtfyReply::expires>("expires"),
      json::field<&NtfyReply::event>("event"),
      json::field<&NtfyReply::topic>("topic"),
      json::field<&NtfyReply::title>("title", json::Omit::WhenEmpty),
      json::field<&NtfyReply::message>("message"),
      json::field<&NtfyReply::priority>("priority", json::Omit::WhenEmpty),
      json::field<&NtfyReply::tags>("tags", json::Omit::WhenEmpty),
  };
  return fields;
}

}  // namespace

// The message and the entry id are unnamed because this dialect uses neither; they stay in the
// signature so that the function fits the DeliveredReply pointer type.
http::Response plainDelivered(const model::InboundMessage&, std::optional<int64_t>,
                              std::vector<model::DeliveryResult> results) {
  return writeJSON(200, PlainReply{.results = std::move(results)});
}

http::Response gotifyDelivered(const model::InboundMessage& message, std::optional<int64_t> entryId,
                               std::vector<model::DeliveryResult> results) {
  // Members not named here keep their defaults, so ok is true and appid is 0. The initializers
  // have to follow the declaration order of the struct.
  GotifyReply reply{.results = std::move(results),
                    .id = deliveredMessageID(entryId),
                    .message = message.Message,
                    .title = message.Title,
                    .priority = message.Priority,
                    .date = message.ReceivedAt};
  // Extras that are absent or not an object leave the reply's empty object in place, so the member
  // is an object in either case. They are copied, as the message is const and still needed by the
  // caller.
  if (const json::Value* extras = message.Raw.if_contains("extras"); extras && extras->is_object()) {
    reply.extras = extras->get_object();
  }
  return writeJSON(200, reply);
}

http::Response ntfyDelivered(const model::InboundMessage& message, std::optional<int64_t> entryId,
                             std::vector<model::DeliveryResult> results) {
  // Both times derive from the receipt, not from the moment of replying: received at second 1000,
  // with an expiry of 60 seconds, a message would get time 1000 and expires 1060.
  const int64_t time = message.ReceivedAt.seconds;
  return writeJSON(200, NtfyReply{.results = std::move(results),
                                  .id = std::to_string(deliveredMessageID(entryId)),
                                  .time = time,
                                  .expires = time + limits::kNtfyReplyExpiry.count(),
                                  .topic = message.Channel,
                                  .title = message.Title,
                                  .message = message.Message,
                                  .priority = message.Priority,
                                  .tags = message.Tags});
}

int64_t deliveredMessageID(std::optional<int64_t> entryId) {
  // A journal id is returned as it is; the range below applies to random ids only.
  if (entryId) return *entryId;
  // The lowest 53 bits all set, so the number serves both as the upper bound and as the mask.
  constexpr uint64_t kMax = (uint64_t{1} << 53) - 1;
  const auto bytes = base::randomBytes(sizeof(uint64_t));
  // The alarm has gone out already; a reply without a usable id beats failing it, and
  // the id is no secret, so 0 stands in when the random source fails.
  if (!bytes) return 0;
  uint64_t value = 0;
  // Copies exactly the eight bytes asked for. memcpy avoids reading them through a pointer of
  // another type, and the machine's byte order does not matter for random bits.
  std::memcpy(&value, bytes->data(), sizeof value);
  value &= kMax;
  // Masking can leave 0, which is kept for a failed random source, so it becomes 1: a raw 2^53 + 5
  // gives 5, while a raw 2^53 gives 0 and then 1.
  return static_cast<int64_t>(value == 0 ? 1 : value);
}

}  // namespace kestrune::httpserver
