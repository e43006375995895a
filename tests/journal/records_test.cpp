#include "journal/records.h"

#include <gtest/gtest.h>

#include <string>

#include "journal/limits.h"
#include "json/parse.h"
#include "json/write.h"

namespace kestrune::journal {
namespace {

json::Object object(const char* text) {
  return json::parse(text).value().as_object();
}

TEST(RedactSecrets, TakesCredentialsOutAndLeavesTheRest) {
  struct Case {
    const char* name;
    const char* raw;
    const char* token;
    const char* want;
  };
  const Case cases[] = {
      {"query token and auth of a trigger request",
       R"({"query":{"token":["s3cret"],"auth":["QmFzaWM="],"title":["Brand"]}})", "",
       R"({"query":{"auth":["[redacted]"],"title":["Brand"],"token":["[redacted]"]}})"},
      {"every value of a repeated parameter, names in any case", R"({"query":{"Token":["a","b"]}})", "",
       R"({"query":{"Token":["[redacted]","[redacted]"]}})"},
      {"token members outside the query stay: they are a sender's own data",
       R"({"token":"abc","message":"m"})", "", R"({"message":"m","token":"abc"})"},
      {"credential headers at any depth, in any case",
       R"({"headers":{"Authorization":"Bearer x","x-gotify-key":"k","Accept":"*/*"},)"
       R"("list":[{"AUTHORIZATION":"y","keep":1}]})",
       "", R"({"headers":{"Accept":"*/*"},"list":[{"keep":1}]})"},
      {"the presented token wherever a text contains it",
       R"({"message":"token is tok-123456","nested":[["tok-123456"]],"other":"tok-12"})", "tok-123456",
       R"({"message":"[redacted]","nested":[["[redacted]"]],"other":"tok-12"})"},
      {"a name that lower-cases onto a credential header's (the Kelvin sign)",
       R"({"headers":{"X-Gotify-\u212Aey":"k","a":1}})", "", R"({"headers":{"a":1}})"},
      {"a query that is not an object stays", R"({"query":"token=abc"})", "", R"({"query":"token=abc"})"},
      {"nothing to redact, at any depth", R"({"title":"T","priority":5,"tags":[{"k":["tok-1"]}]})",
       "tok-123456", R"({"priority":5,"tags":[{"k":["tok-1"]}],"title":"T"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::Object raw = object(c.raw);
    // The stored body is written straight from the sender's when there is nothing to
    // hide, else from a redacted copy: both ways give the same text.
    EXPECT_EQ(storedRaw(raw, c.token).text, c.want);
    redactSecrets(raw, c.token);
    EXPECT_EQ(json::write(json::Value(raw)), c.want);
  }
}

TEST(StoredRaw, RedactsWritesAndCutsAtACharacterBoundary) {
  const RawJSON small = storedRaw(object(R"({"query":{"token":["t"]},"x":"<ü>"})"));
  EXPECT_EQ(small, (RawJSON{.text = R"({"query":{"token":["[redacted]"]},"x":"\u003cü\u003e"})",
                            .truncated = false}));

  // "ü" is two bytes; placed so that the limit falls between them.
  const std::string prefix = R"({"x":")";
  const std::string filler(limits::kMaxBodyBytes - prefix.size() - 1, 'a');
  const RawJSON cut = storedRaw(object((prefix + filler + "ü\"}").c_str()));
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, prefix + filler);
}

TEST(Clip, CutsEveryTextOfARecordToItsLimit) {
  const std::string huge(limits::kMaxBodyBytes * 2, 'h');
  Record record =
      Entry{.source = huge,
            .channel = huge,
            .title = huge,
            .message = "ab" + std::string(limits::kMaxTextBytes, 'm'),
            .address = huge,
            .senderAddress = huge,
            .raw = {.text = huge},
            .deliveries = {{.mappingId = huge, .requestBody = huge, .response = huge, .error = huge}}};
  clip(record);
  const Entry& e = std::get<Entry>(record);
  for (const std::string* field : {&e.source, &e.channel, &e.address, &e.senderAddress,
                                   &e.deliveries[0].mappingId, &e.deliveries[0].error}) {
    EXPECT_EQ(field->size(), limits::kMaxFieldBytes);
  }
  EXPECT_EQ(e.title.size(), limits::kMaxTextBytes);
  EXPECT_EQ(e.message.size(), limits::kMaxTextBytes);
  EXPECT_TRUE(e.message.starts_with("abmm"));
  EXPECT_EQ(e.raw.text.size(), limits::kMaxBodyBytes);
  EXPECT_TRUE(e.raw.truncated);
  EXPECT_EQ(e.deliveries[0].requestBody.size(), limits::kMaxBodyBytes);
  EXPECT_EQ(e.deliveries[0].response.size(), limits::kMaxBodyBytes);

  // A three-byte character across the limit goes whole.
  Record event = AdminEvent{.user = std::string(limits::kMaxFieldBytes - 1, 'u') + "€"};
  clip(event);
  EXPECT_EQ(std::get<AdminEvent>(event).user, std::string(limits::kMaxFieldBytes - 1, 'u'));
}

TEST(Names, RoundTripAndRejectUnknownText) {
  for (Outcome o :
       {Outcome::Delivered, Outcome::DryRun, Outcome::NoMatch, Outcome::Failed, Outcome::Partial}) {
    EXPECT_EQ(fromName<Outcome>(name(o)), o);
  }
  EXPECT_EQ(name(Outcome::DryRun), "dry_run");
  EXPECT_EQ(name(DeliveryKind::News), "news");
  EXPECT_EQ(name(AdminEventKind::PasswordChanged), "password_changed");
  EXPECT_EQ(fromName<AdminEventKind>("login_failed"), AdminEventKind::LoginFailed);
  EXPECT_FALSE(fromName<Outcome>("Delivered"));
  EXPECT_FALSE(fromName<DeliveryKind>(""));
}

}  // namespace
}  // namespace kestrune::journal
