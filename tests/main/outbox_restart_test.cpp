// The outbox across the end of the process: killed with SIGKILL while deliveries
// wait, the service sends every one of them after the next start, none twice; on
// SIGTERM an attempt in flight ends before the process does and the outbox stays
// consistent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "journal/sqlite.h"
#include "support/fake_divera.h"
#include "support/loopback.h"
#include "support/process.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;

// Divera as the test switches it: refusing with 503 while down, else accepting and
// counting each alarm by its body; `hold` keeps accepted replies back until released.
class SwitchedDivera {
 public:
  SwitchedDivera() {
    divera.on("POST", "/api/v2/alarms", [state = state_](const fakes::RecordedRequest& r) {
      std::unique_lock lock(state->mu);
      if (state->down) return fakes::Reply{.status = 503, .body = "down"};
      state->changed.wait(lock, [&] { return !state->hold; });
      ++state->accepted[r.body];
      state->changed.notify_all();
      return fakes::Reply{.body = R"({"success":true,"data":{"id":1}})"};
    });
  }
  ~SwitchedDivera() { set(false, false); }

  void set(bool down, bool hold) {
    std::lock_guard lock(state_->mu);
    state_->down = down;
    state_->hold = hold;
    state_->changed.notify_all();
  }
  // Waits until `n` different alarms were accepted; false after `limit`.
  bool waitForAccepted(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->accepted.size() >= n; });
  }
  std::map<std::string, int> accepted() {
    std::lock_guard lock(state_->mu);
    return state_->accepted;
  }

  fakes::FakeDivera divera;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool down = true;
    bool hold = false;
    std::map<std::string, int> accepted;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

class OutboxRestart : public ::testing::Test {
 protected:
  OutboxRestart() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-outbox-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    std::ofstream(dir / "config.json")
        << R"({"server":{"listen":"127.0.0.1:)" << port.port() << R"("},"divera":{"base_url":")"
        << divera.divera.baseURL()
        << R"(","access_key":"k","dry_run":false,"retry_minutes":15},"ingress":{"allow_unauthenticated":true},)"
           R"("mappings":[{"id":"m","name":"M","enabled":true,"target":"alarm","text_template":"{{.Message}}"}]})";
  }
  ~OutboxRestart() override { fs::remove_all(dir); }

  std::unique_ptr<Process> start() {
    auto process = std::make_unique<Process>(
        std::vector<std::string>{KESTRUNE_BINARY, "-config", (dir / "config.json").string()},
        ProcessOptions{.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GATEWAY_ADMIN_PASSWORD=abc"}});
    EXPECT_TRUE(process->waitForOutput("listening on", 30s)) << process->out() << process->err();
    // The listening line comes just before the listener opens.
    for (int attempt = 0; attempt < 300 && !testing::LoopbackClient(port.port()).connected(); ++attempt) {
      std::this_thread::sleep_for(20ms);
    }
    return process;
  }

  // Sends alarm number `n`; answers the reply's status.
  int send(int n) {
    const std::string text = "Alarm " + std::to_string(n);
    const auto reply =
        testing::fetch(port.port(), "POST /in/webhook/alarm HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                                        std::to_string(text.size()) + "\r\n\r\n" + text);
    return reply ? reply->status : 0;
  }

  // Deliveries the outbox holds in `state`, read from the file behind the service's back.
  int64_t inOutbox(std::string_view state) {
    auto db = journal::Database::open((dir / "journal.db").string(), journal::Database::Mode::ReadWrite);
    if (!db) return -1;
    return db->queryInt64("SELECT count(*) FROM outbox WHERE state = '" + std::string(state) + "'")
        .value_or(-1);
  }

  SwitchedDivera divera;
  const testing::ReservedPort port;
  fs::path dir;
};

TEST_F(OutboxRestart, AfterSIGKILLEveryWaitingDeliveryIsSentOnceAfterTheNextStart) {
  constexpr int kMessages = 500;
  auto first = start();
  const auto started = std::chrono::steady_clock::now();
  for (int n = 0; n < kMessages; ++n) ASSERT_EQ(send(n), 202) << "message " << n;
  const auto queued = std::chrono::steady_clock::now() - started;
  first->kill();
  EXPECT_EQ(inOutbox("pending"), kMessages);

  divera.set(false, false);
  const auto restarted = std::chrono::steady_clock::now();
  auto second = start();
  ASSERT_TRUE(divera.waitForAccepted(kMessages, 60s)) << divera.accepted().size() << " accepted";
  const auto drained = std::chrono::steady_clock::now() - restarted;
  std::this_thread::sleep_for(300ms);  // room for a duplicate, which must not come
  const auto accepted = divera.accepted();
  EXPECT_EQ(accepted.size(), static_cast<size_t>(kMessages));
  for (const auto& [body, count] : accepted) EXPECT_EQ(count, 1) << body;
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(30s), 0) << second->out();
  EXPECT_EQ(inOutbox("pending"), 0);
  EXPECT_EQ(inOutbox("done"), kMessages);
  std::printf("[figure] %d alarms queued in %lld ms; after kill -9 and a restart all delivered in %lld ms\n",
              kMessages,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(queued).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(drained).count()));
}

TEST_F(OutboxRestart, SIGTERMLetsAnAttemptInFlightEndAndLeavesTheOutboxConsistent) {
  auto process = start();
  ASSERT_EQ(send(1), 202);
  // The worker's next attempt reaches Divera, which keeps its reply back.
  divera.set(false, true);
  ASSERT_TRUE(divera.divera.waitForRequests(2, 30s));
  process->signal(SIGTERM);
  EXPECT_TRUE(process->waitForOutput("shutting down\n", 10s)) << process->out();
  std::this_thread::sleep_for(300ms);
  divera.set(false, false);
  EXPECT_EQ(process->wait(30s), 0) << process->out();
  EXPECT_EQ(divera.accepted().size(), 1u);
  EXPECT_EQ(inOutbox("pending"), 0);
  EXPECT_EQ(inOutbox("done"), 1);
  EXPECT_EQ(process->err(), "");
}

}  // namespace
}  // namespace kestrune
