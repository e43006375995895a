// Ingress while Divera fails in every way it can: down, refusing, stalling,
// answering 500 or sending 20 MiB. Each request still gets its reply within
// the client's time-out plus a margin, and the service's heap stays bounded
// while it reads oversized replies. Prints its figures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "http/server.h"
#include "httpserver/ingress_fixture.h"
#include "json/parse.h"
#include "support/heap.h"

namespace kestrune::httpserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ingress_testing::ingressSetup;
using ingress_testing::kNtfyToken;

constexpr int kTimeoutSeconds = 1;
// Scheduling and sanitizers may add this much to the client's time-out.
constexpr auto kMargin = 2s;

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A TCP listener on 127.0.0.1 that accepts every connection and closes it at once.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;  // the listener was shut down
        ::close(client);
      }
    });
  }
  ~ClosingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

class DiveraFaults : public ::testing::Test {
 protected:
  // Posts one ntfy message and returns the reply with the time it took.
  std::pair<testing::Reply, Clock::duration> post() {
    const std::string body = "Brand in Halle 3";
    const std::string raw = "POST /in/ntfy/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            std::string(kNtfyToken) + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
    const auto start = Clock::now();
    auto reply = testing::fetch(service.port(), raw);
    const auto took = Clock::now() - start;
    if (!reply) ADD_FAILURE() << "no reply";
    return {reply.value_or(testing::Reply{}), took};
  }

  void pointDiveraAt(std::string baseURL) {
    service.update([&](config::Config& cfg) { cfg.Divera.BaseURL = baseURL; });
  }

  testing::TestService service{[](config::Config& cfg) {
    ingressSetup(cfg);
    cfg.Divera.TimeoutS = kTimeoutSeconds;
  }};
};

TEST_F(DiveraFaults, EveryFailureIsAnsweredWithinTheTimeOut) {
  ClosingListener refusing;
  const std::string fake = service.divera().baseURL();
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.status = 500, .body = R"({"success":false})"});
  struct Case {
    const char* name;
    std::string baseURL;
    int64_t diveraStatus;  // the status_code of the delivery's result
  };
  const Case cases[] = {
      {"down", "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort()), 0},
      {"refuses", "http://127.0.0.1:" + std::to_string(refusing.port()), 0},
      {"answers 500", fake, 500},
  };
  std::string figures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pointDiveraAt(c.baseURL);
    const auto [reply, took] = post();
    EXPECT_EQ(reply.status, 502) << reply.body;
    const auto body = json::parse(reply.body);
    ASSERT_TRUE(body && body->is_object()) << reply.body;
    EXPECT_FALSE(body->at("error").as_string().empty());
    ASSERT_TRUE(body->at("results").is_array()) << reply.body;
    EXPECT_EQ(body->at("results").at(0).at("status_code").as_double(), c.diveraStatus);
    EXPECT_LE(took, std::chrono::seconds(kTimeoutSeconds) + kMargin);
    figures += std::string(", ") + c.name + " " + std::to_string(millis(took)) + " ms";
  }
  std::printf("[figure] Divera faults: 502 each%s (client time-out %d s)\n", figures.c_str(),
              kTimeoutSeconds);
}

TEST_F(DiveraFaults, AStallingDiveraCostsTheTimeOutAndNoMore) {
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.delay = 30s});
  const auto [reply, took] = post();
  EXPECT_EQ(reply.status, 502) << reply.body;
  const auto body = json::parse(reply.body);
  ASSERT_TRUE(body && body->is_object()) << reply.body;
  EXPECT_EQ(body->at("results").at(0).at("status_code").as_double(), 0);
  EXPECT_GE(took, std::chrono::seconds(kTimeoutSeconds));
  EXPECT_LE(took, std::chrono::seconds(kTimeoutSeconds) + kMargin);
  std::printf("[figure] Divera stalls: 502 after %lld ms (client time-out %d s)\n", millis(took),
              kTimeoutSeconds);
}

TEST_F(DiveraFaults, TwentyMebibyteRepliesAreCutAndMemoryStaysBounded) {
  constexpr size_t kSent = size_t{20} << 20;
  constexpr size_t kKept = size_t{8} << 20;  // the client's reply cap
  constexpr int kRequests = 4;
  service.divera().on("POST", "/api/v2/alarms", fakes::Reply{.status = 200, .body = "x", .padTo = kSent});
  // Each I/O loop keeps Divera connections and caches of its own: with one loop, the
  // warm-up fills all there is to fill.
  service.port(http::Options{.ioThreads = 1});
  ASSERT_EQ(post().first.status, 200);  // warms up pools and caches

  const size_t baseline = testing::heapInUse();
  std::atomic<size_t> peak = baseline;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), testing::heapInUse());
      std::this_thread::sleep_for(1ms);
    }
  });
  Clock::duration slowest{};
  for (int i = 0; i < kRequests; ++i) {
    const auto [reply, took] = post();
    slowest = std::max(slowest, took);
    EXPECT_EQ(reply.status, 200);
    const auto body = json::parse(reply.body);
    ASSERT_TRUE(body && body->is_object());
    EXPECT_EQ(body->at("results").at(0).at("response").as_string().size(), kKept);
  }
  sampling = false;
  sampler.join();
  const size_t after = testing::heapInUse();
  // One reply at a time is held: the kept body, the reply that carries it, and
  // their copies on the way; never the 20 MiB sent, nor one per request.
  EXPECT_LE(peak - baseline, 6 * kKept);
  EXPECT_LE(after, baseline + kKept / 8);
  std::printf(
      "[figure] 20 MiB Divera replies: %d requests answered 200 with the reply cut at 8 MiB, slowest %lld "
      "ms; "
      "heap peak %zu MiB above the baseline, %lld KiB left after\n",
      kRequests, millis(slowest), (peak - baseline) >> 20,
      (static_cast<long long>(after) - static_cast<long long>(baseline)) / 1024);
}

}  // namespace
}  // namespace kestrune::httpserver
