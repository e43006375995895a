// The simulator as a server: nothing listens during the down time, then it
// listens on the very address it was given.
#include "divera_sim/runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "divera_sim/account.h"
#include "http/server.h"
#include "support/loopback.h"

namespace kestrune::sim {
namespace {

using namespace std::chrono_literals;

// The fixture puts this key into the simulator's options, and the request in the first test has to
// send the same one.
constexpr std::string_view kKey = "runner-key-0042";

// A loopback port that was free a moment ago: listened on and let go.
uint16_t freePort() {
  // The probe goes out of scope on return and gives the port back; its number is read before that.
  // 0 stands for a failed listen, which the caller must check.
  http::Server probe([](const http::Request&) { return http::Response(); });
  return probe.listen("127.0.0.1:0") ? probe.port() : 0;
}

// The members are built in declaration order, and each part takes ones declared before it: options
// and console must exist before the simulator, and the simulator before the runner.
struct Fixture {
  explicit Fixture(Options o) : options(withKey(std::move(o))) {}
  // Static, because it runs while the first member is being initialised. The key has to be in the
  // options before the simulator is built from them.
  static Options withKey(Options o) {
    o.accessKey = kKey;
    return o;
  }

  // Runs the runner on its own thread; the future holds what run() returned.
  std::future<base::Status> start() {
    // launch::async forces a thread of its own. A deferred call would not run until get(), and
    // finishes() would never see it ready. The future's destructor waits for the thread, so tests
    // declare it after the fixture, which then outlives run().
    return std::async(std::launch::async, [this] { return runner.run(); });
  }

  Options options;
  std::ostringstream out;
  Console console{out};
  Simulator simulator{options, sampleAccount(), console};
  Runner runner{options, simulator, console};
};

bool finishes(std::future<base::Status>& running) {
  return running.wait_for(30s) == std::future_status::ready;
}

TEST(Runner, RefusesConnectionsWhileDownThenListensOnTheSamePort) {
  const uint16_t port = freePort();
  ASSERT_NE(port, 0);
  Options o;
  o.listen = "127.0.0.1:" + std::to_string(port);
  o.downFor = 300ms;
  Fixture f(o);
  auto running = f.start();

  // Holds whether the new thread has already entered its 300ms of down time or has not begun to
  // run, as nothing listens in either case.
  EXPECT_FALSE(testing::LoopbackClient(port).connected()) << "something listened during the down time";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Each attempt opens a new connection and drops it again. The deadline ends the loop if the port
  // never opens, and the fetch below then reports it.
  while (!testing::LoopbackClient(port).connected() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto reply = testing::fetch(port, "GET /api/v2/pull/all?accesskey=" + std::string(kKey) +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(reply) << "the simulator never came up";
  EXPECT_EQ(reply->status, 200);

  f.runner.stop();
  ASSERT_TRUE(finishes(running));
  EXPECT_TRUE(running.get());
  // The output is read after run() has returned, so the runner's thread is no longer writing to
  // the stream.
  const std::string printed = f.out.str();
  const size_t down = printed.find("down for 300ms, nothing listens on 127.0.0.1:" + std::to_string(port));
  const size_t up = printed.find("listening on 127.0.0.1:" + std::to_string(port));
  ASSERT_NE(down, std::string::npos) << printed;
  ASSERT_NE(up, std::string::npos) << printed;
  EXPECT_LT(down, up);
}

TEST(Runner, StopDuringTheDownTimeEndsWithoutListening) {
  Options o;
  o.listen = "127.0.0.1:0";
  o.downFor = 10min;
  Fixture f(o);
  auto running = f.start();
  // May arrive before the thread has even entered run(), and must end it all the same. As the down
  // time is ten minutes and finishes() waits 30 seconds, passing means that the wait was cut
  // short.
  f.runner.stop();
  ASSERT_TRUE(finishes(running));
  // Being stopped is a success, not an error, even though the runner never listened.
  EXPECT_TRUE(running.get());
  EXPECT_EQ(f.out.str().find("listening on"), std::string::npos) << f.out.str();
}

TEST(Runner, ReportsAnAddressInUse) {
  // Holds its port for the whole test, so the runner's own listen must fail. run() then returns by
  // itself, without a call to stop().
  testing::RunningServer occupant([](const http::Request&) { return http::Response(); });
  Options o;
  o.listen = "127.0.0.1:" + std::to_string(occupant.port());
  Fixture f(o);
  auto running = f.start();
  ASSERT_TRUE(finishes(running));
  const base::Status status = running.get();
  ASSERT_FALSE(status);
  // The text after "bind: " is left open; the address and the failing step are what is pinned.
  EXPECT_TRUE(status.error().text().starts_with("listen tcp " + o.listen + ": bind: "))
      << status.error().text();
  EXPECT_EQ(f.out.str().find("listening on"), std::string::npos) << f.out.str();
}

}  // namespace
}  // namespace kestrune::sim
