// Divera calls that a request starts on the HTTP server's I/O thread, with the loop
// calls wired as start-up wires them: they run on that thread's own event loop, answer
// there, and end when the sender goes.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "divera/client.h"
#include "divera/transport.h"
#include "http/reply.h"
#include "http/server.h"
#include "support/fake_divera.h"
#include "support/loopback.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;

// Where a request's call was started and answered, and what it answered.
struct Seen {
  // This is the thread that ran the handler when it called start; the test compares it with the
  // thread that later ran the callback.
  std::thread::id started;
  std::thread::id answered;
  divera::Result result;
};

// One request is answered in full, the other loses its sender while the fake Divera still holds
// back its reply. Both must be answered on the thread that started them, the second with a
// Cancelled error.
TEST(DiveraOnIOThreads, ARequestsCallAnswersOnItsIOThreadAndEndsWhenTheSenderGoes) {
  fakes::FakeDivera divera;
  divera.on("GET", "/api/v2/pull/all", [](const fakes::RecordedRequest& request) {
    const std::string ucr = request.query.at("ucr").front();
    // The 30 s delay is longer than the 5 s wait further down, so the result for "leaves" can only
    // arrive in time if the call is ended early.
    return fakes::Reply{.body = ucr, .delay = ucr == "leaves" ? 30s : 0s};
  });
  // A timeout of 60 s lies beyond both the delay and the wait, so it cannot end the call in place
  // of the cancellation.
  const config::DiveraConfig settings{.BaseURL = divera.baseURL(), .AccessKey = "key", .TimeoutS = 60};
  const divera::Client client([&] { return settings; });
  std::mutex mu;
  std::condition_variable answered;
  std::map<std::string, Seen> seen;  // by the request's query

  http::Options options;
  options.ioThreads = 2;
  options.onLoopThread = [](boost::asio::io_context& loop) -> std::shared_ptr<void> {
    return std::make_shared<divera::LoopCalls>(loop);
  };
  // The server is declared after mu, answered and seen, which its callbacks use by reference, so
  // it is destroyed before them.
  testing::RunningServer running(
      [&](const http::Request& request) {
        return http::Reply::later([&](http::Respond respond) {
          const std::string ucr = request.rawQuery;
          const divera::Call call{.method = "GET", .path = "/api/v2/pull/all", .query = {{"ucr", {ucr}}}};
          client.start(request.stop, settings, call,
                       [&, ucr, started = std::this_thread::get_id(),
                        respond = std::move(respond)](divera::Result result) mutable {
                         http::Response response;
                         // The body has to be taken here, because result is moved into seen a few
                         // lines further down.
                         response.body = result.response.Body;
                         {
                           std::lock_guard lock(mu);
                           seen[ucr] = Seen{started, std::this_thread::get_id(), std::move(result)};
                         }
                         // The lock is already released at this point, so the waiting test thread
                         // can take it as soon as it wakes.
                         answered.notify_all();
                         respond(std::move(response));
                       });
        });
      },
      options);

  const auto reply = testing::fetch(running.port(), "GET /?stays HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "stays");
  {
    testing::LoopbackClient leaving(running.port());
    ASSERT_TRUE(leaving.send("GET /?leaves HTTP/1.1\r\nHost: test\r\n\r\n"));
    // Waiting for the second recorded request makes sure the call has reached Divera before the
    // end of this block destroys the client.
    ASSERT_TRUE(divera.waitForRequests(2, 10s));
  }
  std::unique_lock lock(mu);
  // The predicate is checked before the first sleep too, so answers that came in earlier are not
  // missed.
  ASSERT_TRUE(answered.wait_for(lock, 5s, [&] { return seen.size() == 2; }));
  for (const auto& [ucr, call] : seen) {
    SCOPED_TRACE(ucr);
    EXPECT_EQ(call.answered, call.started);
    EXPECT_NE(call.answered, std::this_thread::get_id());
  }
  EXPECT_TRUE(seen["stays"].result.ok());
  ASSERT_FALSE(seen["leaves"].result.ok());
  EXPECT_EQ(seen["leaves"].result.error->kind(), base::ErrorKind::Cancelled);
}

}  // namespace
}  // namespace kestrune::httpserver
