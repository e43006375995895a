// The engine's graceful shutdown: requests in progress finish, connections waiting
// for a request are closed, no new connection is taken, and the grace caps a
// handler that does not finish.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "http/server.h"
#include "support/loopback.h"

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackClient;
using testing::RunningServer;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// A handler that holds its one request to /slow until the test lets it go.
struct Holder {
  std::latch entered{1};
  std::latch release{1};
  std::mutex mu;
  std::stop_token stop;  // of the held request, guarded by mu

  Handler handler() {
    return [this](const Request& request) -> Reply {
      if (request.path != "/slow") return Response::plainText(200, "done " + request.path);
      return Reply::blocking([this, &request] {
        {
          std::lock_guard lock(mu);
          stop = request.stop;
        }
        entered.count_down();
        release.wait();
        return Response::plainText(200, "done " + request.path);
      });
    };
  }

  bool cancelled() {
    std::lock_guard lock(mu);
    return stop.stop_requested();
  }
};

// Whether connecting to `port` is refused within `limit`.
bool refusesConnections(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (LoopbackClient(port).connected()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Shutdown, LetsRunningRequestsFinishAndClosesTheRest) {
  Holder holder;
  RunningServer running(holder.handler());
  LoopbackClient kept(running.port());  // kept alive after one request
  ASSERT_TRUE(kept.send(get("/first")));
  ASSERT_TRUE(kept.readReply());
  LoopbackClient silent(running.port());  // has sent nothing
  LoopbackClient busy(running.port());
  ASSERT_TRUE(busy.send(get("/slow")));
  holder.entered.wait();

  running.server().shutdown();
  EXPECT_TRUE(kept.waitClosed());
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(refusesConnections(running.port(), 10s));
  EXPECT_FALSE(running.waitServed(0ms));  // the held request keeps it serving

  holder.release.count_down();
  const auto reply = busy.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "done /slow\n");
  EXPECT_EQ(reply->headers.get("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed());
  busy.close();
  EXPECT_TRUE(running.waitServed(10s));
  EXPECT_TRUE(running.stop());
  EXPECT_FALSE(holder.cancelled());
}

TEST(Shutdown, TheGraceCancelsAHandlerThatDoesNotFinish) {
  Holder holder;
  Options options;
  options.shutdownGrace = 200ms;
  auto running = std::make_unique<RunningServer>(holder.handler(), options);
  LoopbackClient busy(running->port());
  ASSERT_TRUE(busy.send(get("/slow")));
  holder.entered.wait();

  running->server().shutdown();
  // serve() returns while the handler still holds on, its request cancelled.
  EXPECT_TRUE(running->waitServed(20s));
  EXPECT_TRUE(holder.cancelled());
  holder.release.count_down();
  EXPECT_TRUE(running->stop());
  running.reset();
  EXPECT_FALSE(busy.readReply());  // the late reply is dropped with the connection
}

}  // namespace
}  // namespace kestrune::http
