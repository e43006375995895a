// Where the server runs a handler's work: ready replies on the I/O thread that read
// the request, blocking work on a worker thread, work that finishes by itself on no
// thread of the server; and that blocked workers never hold up the other kinds.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "http/server.h"
#include "support/loopback.h"

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::LoopbackClient;
using testing::RunningServer;

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n\r\n";
}

// The threads that each kind of work ran on.
struct Threads {
  std::mutex mu;
  std::set<std::thread::id> ready, blocking;  // guarded by mu

  void saw(std::set<std::thread::id>& kind) {
    std::lock_guard lock(mu);
    kind.insert(std::this_thread::get_id());
  }
};

TEST(Handoff, RunsReadyRepliesOnTheIOThreadAndBlockingWorkOnAWorker) {
  Threads threads;
  Options options;
  options.ioThreads = 1;
  RunningServer running(
      [&](const Request& request) -> Reply {
        if (request.path == "/inline") {
          threads.saw(threads.ready);
          return Response::plainText(200, "inline");
        }
        return Reply::blocking([&] {
          threads.saw(threads.blocking);
          return Response::plainText(200, "blocking");
        });
      },
      options);
  for (const char* path : {"/inline", "/blocking", "/inline", "/blocking"}) {
    SCOPED_TRACE(path);
    const auto reply = fetch(running.port(), get(path));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, std::string(path + 1) + "\n");
  }
  std::lock_guard lock(threads.mu);
  ASSERT_EQ(threads.ready.size(), 1u);  // the one I/O thread, every time
  ASSERT_FALSE(threads.blocking.empty());
  EXPECT_FALSE(threads.blocking.contains(*threads.ready.begin()));
}

TEST(Handoff, BusyWorkersHoldUpNeitherReadyNorLaterReplies) {
  std::latch entered(1);
  std::latch release(1);
  Options options;
  options.ioThreads = 1;
  options.maxWorkers = 1;  // one blocked handler takes every worker
  RunningServer running(
      [&](const Request& request) -> Reply {
        if (request.path == "/healthz") return Response::plainText(200, "ok");
        if (request.path == "/later") {
          // Answered by a thread of its own, as an event-driven client would.
          return Reply::later([](Respond respond) {
            std::thread([respond = std::move(respond)]() mutable {
              std::this_thread::sleep_for(20ms);
              respond(Response::plainText(200, "later"));
            }).detach();
          });
        }
        return Reply::blocking([&] {
          entered.count_down();
          release.wait();
          return Response::plainText(200, "slow");
        });
      },
      options);
  LoopbackClient slow(running.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  entered.wait();

  const auto health = fetch(running.port(), get("/healthz"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok\n");
  const auto later = fetch(running.port(), get("/later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->body, "later\n");

  release.count_down();
  const auto slowReply = slow.readReply();
  ASSERT_TRUE(slowReply);
  EXPECT_EQ(slowReply->body, "slow\n");
}

TEST(Handoff, WorkThatFailsOrNeverAnswersGets500) {
  RunningServer running([](const Request& request) -> Reply {
    if (request.path == "/throws") {
      return Reply::blocking([]() -> Response { throw std::runtime_error("boom"); });
    }
    // Drops its Respond without calling it.
    return Reply::later([](Respond) {});
  });
  for (const char* path : {"/throws", "/dropped"}) {
    SCOPED_TRACE(path);
    LoopbackClient client(running.port());
    ASSERT_TRUE(client.send(get(path)));
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
  }
}

// One worker, held by /slow until the test lets it go; /work counts its runs.
struct OneWorker {
  std::latch entered{1};
  std::latch release{1};
  std::atomic<int> worked{0};

  Handler handler() {
    return [this](const Request& request) {
      return Reply::blocking([this, &request] {
        if (request.path == "/slow") {
          entered.count_down();
          release.wait();
        } else {
          ++worked;
        }
        return Response::plainText(200, "done");
      });
    };
  }
};

TEST(Handoff, RefusesWorkBeyondTheQueueAtOnce) {
  OneWorker worker;
  Options options;
  options.maxWorkers = 1;
  options.maxQueuedWork = 0;
  RunningServer running(worker.handler(), options);
  LoopbackClient slow(running.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  worker.entered.wait();

  LoopbackClient refused(running.port());
  ASSERT_TRUE(refused.send(get("/work")));
  const auto reply = refused.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->headers.get("Retry-After"), "1");
  EXPECT_FALSE(reply->headers.has("Connection"));  // the request was read whole: the client may go on

  worker.release.count_down();
  ASSERT_TRUE(slow.readReply());
  // The worker takes new work once it has handed the slow reply back, which may be a
  // moment after that reply reached its client.
  int status = 0;
  for (int attempt = 0; attempt < 100 && status != 200; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(refused.send(get("/work")));
    const auto later = refused.readReply();
    ASSERT_TRUE(later);
    status = later->status;
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(worker.worked, 1);
}

TEST(Handoff, WorkThatWaitedPastItsWriteDeadlineNeverStarts) {
  OneWorker worker;
  Options options;
  options.maxWorkers = 1;
  options.writeTimeout = 300ms;
  RunningServer running(worker.handler(), options);
  LoopbackClient slow(running.port());
  ASSERT_TRUE(slow.send(get("/slow")));
  worker.entered.wait();
  LoopbackClient waiting(running.port());
  ASSERT_TRUE(waiting.send(get("/work")));
  std::this_thread::sleep_for(500ms);  // past the waiting request's write deadline

  worker.release.count_down();
  EXPECT_FALSE(waiting.readReply());
  EXPECT_TRUE(waiting.waitClosed());
  EXPECT_EQ(worker.worked, 0);
}

}  // namespace
}  // namespace kestrune::http
