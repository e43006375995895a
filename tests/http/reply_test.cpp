/*
 * Checks that steps chained with then() run in the order they were added and see the finished
 * response, whether the reply was ready at once, made by a blocking function or answered later
 * through a callback from another thread.
 */
#include "http/reply.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrune::http {
namespace {

Response text(std::string body) {
  Response response;
  response.body = std::move(body);
  return response;
}

TEST(Reply, AppliesStepsToEveryKindOnceTheResponseIsMade) {
  struct Case {
    const char* name;
    std::function<Reply()> make;
  };
  const Case cases[] = {
      {"ready", [] { return Reply(text("made")); }},
      {"blocking", [] { return Reply::blocking([] { return text("made"); }); }},
      {"later, answered on another thread",
       [] {
         return Reply::later([](Respond respond) {
           // The callback is moved into the thread, which outlives this lambda's call; mutable
           // lets the captured object be called as non-const.
           std::thread([respond = std::move(respond)]() mutable { respond(text("made")); }).detach();
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply =
        c.make().then([](Response& r) { r.body += " first"; }).then([](Response& r) { r.body += " second"; });
    EXPECT_EQ(resolve(std::move(reply)).body, "made first second");
  }
}

}  // namespace
}  // namespace kestrune::http
