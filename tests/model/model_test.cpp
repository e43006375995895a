/*
 * Pins the JSON form of InboundMessage and DeliveryResult as json::writeRecord and
 * json::readRecord handle it. Writing is compared with exact text, so member order, escaping and
 * omitted members all count. Reading is compared by field, and malformed members must make the
 * read fail. The round trip joins both directions.
 */
#include "model/model.h"

#include <gtest/gtest.h>

#include <string>

#include "json/parse.h"
#include "json/record.h"

namespace kestrune::model {
namespace {

TEST(InboundMessageJson, WritesFieldsInOrderAndLeavesOutEmptyOnes) {
  InboundMessage full{.Source = "webhook",
                      .Channel = "ops",
                      .Title = "T",
                      .Message = "M",
                      .Address = "Musterstraße 1",
                      .Priority = -2,
                      .Tags = {"a", "b"},
                      .Raw = json::parse(R"({"n":1,"s":"<x>"})")->get_object(),
                      .ReceivedAt = {.seconds = 1714586645, .nanos = 123000000}};
  EXPECT_EQ(json::writeRecord(full),
            R"({"source":"webhook","channel":"ops","title":"T","message":"M","address":"Musterstraße 1",)"
            R"("priority":-2,"tags":["a","b"],"raw":{"n":1,"s":"\u003cx\u003e"},)"
            R"("received_at":"2024-05-01T18:04:05.123Z"})");

  // Address, Priority, Tags and Raw vanish when empty or 0, but channel, title and message are
  // written even when empty. A time that was not set is written as year 1, not as the Unix epoch.
  InboundMessage bare{.Source = "ntfy", .Tags = {}, .Raw = {}};
  EXPECT_EQ(json::writeRecord(bare),
            R"({"source":"ntfy","channel":"","title":"","message":"","received_at":"0001-01-01T00:00:00Z"})");
}

TEST(InboundMessageJson, WritesReceivedAtWithTrimmedFraction) {
  struct Case {
    int32_t nanos;
    const char* want;
  };
  // The fraction is nine digits with the trailing zeros cut: 123456780 gives ".12345678", 1 keeps
  // its leading zeros, and 0 drops the point as well.
  const Case cases[] = {
      {0, "2024-05-01T18:04:05Z"},
      {500000000, "2024-05-01T18:04:05.5Z"},
      {1, "2024-05-01T18:04:05.000000001Z"},
      {123456780, "2024-05-01T18:04:05.12345678Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const InboundMessage m{.ReceivedAt = {.seconds = 1714586645, .nanos = c.nanos}};
    const auto text = json::writeRecord(m);
    EXPECT_NE(text.find(std::string("\"received_at\":\"") + c.want + "\""), std::string::npos) << text;
  }
}

TEST(InboundMessageJson, ReadsAnyOffsetIntoUTCAndIgnoresUnknownMembers) {
  // "Source" with a capital must still reach the source member. 20:04:05.5 at +02:00 is 18:04:05.5
  // UTC, hence the same 1714586645 seconds and 500000000 nanoseconds.
  const auto m = json::readRecord<InboundMessage>(
      R"({"Source":"ntfy","channel":"alarm","received_at":"2024-05-01T20:04:05.5+02:00","extra":1,)"
      R"("raw":{"id":42,"nested":{"x":[1,null]}}})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Source, "ntfy");
  EXPECT_EQ(m->Channel, "alarm");
  EXPECT_EQ(m->ReceivedAt, (base::Instant{.seconds = 1714586645, .nanos = 500000000}));
  // The kind is asserted first because get_double requires a double. The check on nested.x below
  // shows that the conversion also reaches arrays inside objects.
  ASSERT_TRUE(m->Raw.at("id").is_double());  // sender numbers are doubles
  EXPECT_EQ(m->Raw.at("id").get_double(), 42.0);
  EXPECT_TRUE(m->Raw.at("nested").at("x").at(0).is_double());
}

TEST(InboundMessageJson, MissingMembersReadAsEmpty) {
  // A null received_at counts as missing. Comparing with a whole struct also covers the members
  // that the text does not name, which must keep their defaults.
  const auto m = json::readRecord<InboundMessage>(R"({"source":"webhook","title":"x","received_at":null})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (InboundMessage{.Source = "webhook", .Title = "x"}));
  EXPECT_TRUE(m->ReceivedAt.isZero());
}

TEST(InboundMessageJson, RejectsMalformedMembers) {
  // Each text has a single bad member, and that alone must fail the whole record. The first one
  // lacks the "T" and the offset; the others have a value of the wrong type.
  const char* const cases[] = {
      R"({"received_at":"2024-05-01 18:04:05"})",  // not RFC 3339
      R"({"received_at":17})",
      R"({"priority":1.5})",
      R"({"tags":"a"})",
      R"({"raw":[1]})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::readRecord<InboundMessage>(text));
  }
}

TEST(InboundMessageJson, RoundTrips) {
  // No member is empty, so none is left out on the way. 2.5 suits Raw because the reader turns its
  // numbers into doubles, and 7 nanoseconds need all nine digits of the fraction.
  const InboundMessage m{.Source = "gotify",
                         .Channel = "c",
                         .Title = "t",
                         .Message = "m",
                         .Address = "a",
                         .Priority = 5,
                         .Tags = {"x"},
                         .Raw = json::parse(R"({"k":[true,"v",2.5]})")->get_object(),
                         .ReceivedAt = {.seconds = 1, .nanos = 7}};
  const auto back = json::readRecord<InboundMessage>(json::writeRecord(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(DeliveryResultJson, AlwaysWritesStatusAndOmitsEmptyResponse) {
  // StatusCode is not set here, yet its 0 is written, unlike a Priority of 0 in a message. An
  // empty mapping_name stays too; Response alone is dropped when empty.
  EXPECT_EQ(json::writeRecord(DeliveryResult{.MappingID = "m1", .MappingName = "A -> B", .Target = "Alarm"}),
            R"({"mapping_id":"m1","mapping_name":"A -\u003e B","target":"Alarm","status_code":0})");
  // Response is text, so "{}" is written as a JSON string and not as a nested object.
  EXPECT_EQ(json::writeRecord(DeliveryResult{
                .MappingID = "m2", .MappingName = "", .Target = "news", .StatusCode = 200, .Response = "{}"}),
            R"({"mapping_id":"m2","mapping_name":"","target":"news","status_code":200,"response":"{}"})");
}

}  // namespace
}  // namespace kestrune::model
