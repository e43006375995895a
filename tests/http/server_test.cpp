/*
 * Runs the server on real loopback sockets, sending raw request bytes and checking the replies,
 * the connection's fate and the process's threads and descriptors. Typically a test starts a
 * RunningServer with a handler, often echo, connects one or more LoopbackClients to its port and
 * reads the replies in order. Handlers run on the server's threads, so what they share with the
 * test goes through a mutex, an atomic, a latch or a promise. State they capture by reference is
 * declared before the server, so that it is destroyed after it.
 */
#include "http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::LoopbackClient;
using testing::Reply;
using testing::RunningServer;

// Answers with what it saw: method, target, body size, truncation and the body.
Response echo(const Request& request) {
  Response response;
  response.headers.set("Content-Type", "text/plain");
  // The size is that of the body as the handler got it, so under a cap of 1024 an oversized upload
  // shows as "POST /big 1024 truncated".
  response.body = request.method + " " + request.target + " " + std::to_string(request.body.size()) +
                  (request.bodyTruncated ? " truncated" : "") + "\n" + request.body;
  return response;
}

// extra has to be whole header lines, each with its own CRLF, because the final CRLF added here is
// the blank line that ends the head.
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// The length is taken from the body, so the result is complete in itself and another request can
// be appended directly behind it.
std::string post(std::string_view target, std::string_view body) {
  return "POST " + std::string(target) +
         " HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

TEST(Server, KeepsConnectionsAlive) {
  RunningServer running(echo);
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.connected());

  ASSERT_TRUE(client.send(get("/first?x=1")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply->body, "GET /first?x=1 0\n");
  EXPECT_EQ(reply->headers.get("Content-Length"), std::to_string(reply->body.size()));
  EXPECT_TRUE(reply->headers.get("Date").ends_with(" GMT"));
  // HTTP/1.1 connections persist by default, so the reply says nothing about it.
  EXPECT_FALSE(reply->headers.has("Connection"));

  // Two requests in one write are answered in order on the same connection.
  ASSERT_TRUE(client.send(post("/second", "abc") + get("/third")));
  // Bytes read past the three of the first body belong to the next request, and the server must
  // keep them for it.
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /second 3\nabc");
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /third 0\n");

  // A request asking for the end gets it after its reply.
  ASSERT_TRUE(client.send(get("/last", "Connection: close\r\n")));
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.get("Connection"), "close");
  EXPECT_TRUE(client.waitClosed());
}

TEST(Server, FillsTheRequest) {
  std::mutex mu;
  std::vector<Request> seen;
  RunningServer running([&](const Request& request) {
    // The request is copied under the lock, since the test looks at it after the handler has
    // returned and on another thread.
    std::lock_guard lock(mu);
    seen.push_back(request);
    return Response{};
  });
  LoopbackClient client(running.port());
  ASSERT_TRUE(
      client.send("PUT /in/webhook/a%2Fb?token=x&t=1 HTTP/1.1\r\nHost: test\r\nX-Gotify-Key: one\r\n"
                  "x-gotify-key: two\r\nContent-Length: 4\r\n\r\nbody"
                  "GET http://test/a/b?x=1 HTTP/1.1\r\nHost: test\r\n\r\n"));
  // Reading both replies first makes sure that both handler calls have stored their request.
  ASSERT_TRUE(client.readReply());
  ASSERT_TRUE(client.readReply());
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const Request& put = seen[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/in/webhook/a%2Fb?token=x&t=1");
  // The path is cut off at "?" but stays escaped; decoding it here would turn "%2F" into a
  // separator.
  EXPECT_EQ(put.path, "/in/webhook/a%2Fb");
  EXPECT_EQ(put.rawQuery, "token=x&t=1");
  EXPECT_EQ(put.headers.values("X-GOTIFY-KEY"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(put.body, "body");
  EXPECT_FALSE(put.bodyTruncated);
  // The client's port is picked by the system, so only the prefix can be checked.
  EXPECT_TRUE(put.remoteAddress.starts_with("127.0.0.1:")) << put.remoteAddress;
  // The absolute form that proxies send.
  EXPECT_EQ(seen[1].path, "/a/b");
  EXPECT_EQ(seen[1].rawQuery, "x=1");
}

TEST(Server, ShowsNoRequestAnythingOfAnEarlierOne) {
  Options options;
  options.ioThreads = 1;  // one loop, whose storage the clients' requests take in turn
  RunningServer running(
      [](const Request& request) {
        Response response = echo(request);
        // A missing header reads as empty, so a bare "secret=" at the end shows that nothing was
        // carried over.
        response.body += "secret=" + std::string(request.header("X-Secret"));
        return response;
      },
      options);
  LoopbackClient first(running.port());
  // post() takes no extra headers, so one is inserted at the offset just behind the request line.
  ASSERT_TRUE(
      first.send(post("/first", "the first client's body")
                     .insert(std::string_view("POST /first HTTP/1.1\r\n").size(), "X-Secret: one\r\n")));
  auto reply = first.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /first 23\nthe first client's bodysecret=one");

  // Another client while the first waits, and the first one's next request.
  LoopbackClient second(running.port());
  ASSERT_TRUE(second.send(get("/second")));
  reply = second.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /second 0\nsecret=");
  // This reuses the first connection, so its own leftovers would show here as well as those of the
  // loop.
  ASSERT_TRUE(first.send(get("/again")));
  reply = first.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /again 0\nsecret=");
}

TEST(Server, SpeaksHTTP10) {
  RunningServer running(echo);
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send("GET /old HTTP/1.0\r\n\r\n"));  // no Host needed
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->statusLine, "HTTP/1.0 200 OK");
  // HTTP/1.0 closes by default, unlike the 1.1 replies above.
  EXPECT_EQ(reply->headers.get("Connection"), "close");
  EXPECT_TRUE(client.waitClosed());

  LoopbackClient keeping(running.port());
  ASSERT_TRUE(keeping.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  reply = keeping.readReply();
  ASSERT_TRUE(reply);
  // An HTTP/1.0 client assumes the connection stays open only if the reply says so.
  EXPECT_EQ(reply->headers.get("Connection"), "keep-alive");
  ASSERT_TRUE(keeping.send("GET /b HTTP/1.0\r\n\r\n"));
  reply = keeping.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "GET /b 0\n");
}

TEST(Server, AnswersHeadWithLengthOnly) {
  RunningServer running(echo);
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send("HEAD /page HTTP/1.1\r\nHost: test\r\n\r\n"));
  // The client has to be told that no body follows, or it would wait for the bytes that
  // Content-Length announces.
  const auto head = client.readReply(/*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body echo made, 13 bytes for "HEAD /page 0\n", although none of them
  // is sent.
  EXPECT_EQ(head->headers.get("Content-Length"), std::to_string(std::string("HEAD /page 0\n").size()));
  // No body bytes were sent: the next reply starts right away.
  ASSERT_TRUE(client.send(get("/next")));
  const auto next = client.readReply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "GET /next 0\n");
}

TEST(Server, AnswersExpectContinue) {
  RunningServer running(echo);
  LoopbackClient client(running.port());
  ASSERT_TRUE(
      client.send("PUT /upload HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The interim reply is 21 characters plus two CRLFs, 25 bytes. It is read raw because the real
  // reply is still to come, and the body is held back until it has arrived.
  EXPECT_EQ(client.readBytes(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  const auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "PUT /upload 5\nhello");

  LoopbackClient other(running.port());
  // An expectation other than 100-continue is refused and ends the connection.
  ASSERT_TRUE(other.send(get("/", "Expect: something-else\r\n")));
  const auto refused = other.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 417);
  EXPECT_TRUE(other.waitClosed());
}

TEST(Server, ReadsBodiesThatArriveByteByByte) {
  RunningServer running(echo);
  struct Case {
    const char* name;
    std::string head;
    std::string body;  // as sent
    std::string want;  // the reply's body
  };
  // The handler sees only the decoded body: the chunk sizes, the last chunk and the trailer are
  // not part of it, so the chunked "hello" counts 5 bytes just like the plain one.
  const Case cases[] = {
      {"length", "POST /a HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\n", "hello", "POST /a 5\nhello"},
      {"chunked", "POST /b HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "POST /b 5\nhello"},
      // The last chunk alone, which the parser rereads as each byte comes.
      {"empty chunked", "POST /c HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n",
       "POST /c 0\n"},
      {"chunked with a trailer", "POST /d HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n",
       "0\r\nX-T: 1\r\n\r\n", "POST /d 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(running.port());
    ASSERT_TRUE(client.send(c.head));
    // The head goes out in one write, so the splitting affects only the body and its chunk
    // framing.
    for (const char byte : c.body) {
      std::this_thread::sleep_for(2ms);  // so that each byte is read on its own
      ASSERT_TRUE(client.send(std::string_view(&byte, 1)));
    }
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.want);
  }
}

TEST(Server, CapsTheBody) {
  Options options;
  options.bodyLimit = 1024;
  RunningServer running(echo, options);

  // Exactly the cap: complete, and the connection carries on.
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send(post("/fits", std::string(1024, 'a'))));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->body.starts_with("POST /fits 1024\n"));
  // A body that was read to its end leaves the connection usable, so no "close" is announced.
  EXPECT_FALSE(reply->headers.has("Connection"));

  struct Case {
    const char* name;
    std::string request;
    std::string want;  // the head of the body, as the handler saw it
  };
  const std::string big(512 * 1024, 'b');
  std::string chunked = "POST /chunked HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 0x400 is 1024, so each chunk alone fills the cap and the 64 of them carry 64 KiB. The cap
  // applies to the decoded data, not to the bytes with their framing.
  for (int i = 0; i < 64; ++i) chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
  chunked += "0\r\n\r\n";
  const Case cases[] = {
      {"length", post("/big", big), "POST /big 1024 truncated\n" + std::string(1024, 'b')},
      {"chunked", chunked, "POST /chunked 1024 truncated\n" + std::string(1024, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client goes on sending while it waits for the reply, as real clients do.
    LoopbackClient sender(running.port());
    // Sending on the test's own thread could block once the socket buffers are full, before the
    // reply is ever read. The result is ignored because the server may close before it has taken
    // everything.
    std::thread upload([&] { sender.send(c.request); });
    reply = sender.readReply();
    // The join has to come before the assertion: a failed ASSERT returns from the test, and
    // destroying a joinable std::thread ends the process.
    upload.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.want);
    // What is left of the body cannot be told from a next request, so the connection is given up.
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_TRUE(sender.waitClosed());
  }
}

TEST(Server, RefusesMalformedRequestsAndKeepsServing) {
  RunningServer running(echo);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  // Requests that break the syntax or contradict themselves get 400, a transfer coding other than
  // plain chunked gets 501, and a head that is too large gets 431. A length together with chunked
  // is refused because the two could place the end of the body differently.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad header line", "GET / HTTP/1.1\r\nHost: test\r\nNo colon here\r\n\r\n", 400},
      {"bad version", "GET / HTTP/X\r\nHost: test\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"asterisk", "GET * HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: abc\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge header", get("/", "X-Big: " + std::string(1100 * 1024, 'x') + "\r\n"), 431},
      // Beyond what the parser can hold of one field, and beyond the line limit.
      {"huge header value", get("/", "X-Big: " + std::string(70000, 'x') + "\r\n"), 431},
      {"long header line", get("/", "X-Long: " + std::string(40 * 1024, 'x') + "\r\n"), 431},
      {"long request line", get("/" + std::string(40 * 1024, 'a')), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(running.port());
    ASSERT_TRUE(client.connected());
    // The result is not checked: the server may refuse and close before a huge head has been
    // written in full.
    client.send(c.request);
    const auto reply = client.readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->headers.get("Connection"), "close");
    EXPECT_TRUE(client.waitClosed());
    // A new connection shows that the refusal ended only the one client's connection, not the
    // server.
    const auto after = fetch(running.port(), get("/after"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
  }
  const auto missingHost = fetch(running.port(), "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(missingHost);
  EXPECT_EQ(missingHost->body, "400 Bad Request: missing required Host header");
  // Only OPTIONS may use "*"; the same target with GET is refused above. The empty body shows that
  // echo did not answer this one, as it would have written a line.
  const auto options = fetch(running.port(), "OPTIONS * HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->headers.get("Content-Length"), "0");
}

TEST(Server, SharesABudgetForLargeHeads) {
  Options options;
  options.ioThreads = 1;
  options.headerBudget = 64 * 1024;
  RunningServer running(echo, options);
  // Many lines of 1 KiB each, so that no single line is too long.
  std::string lines;
  // The 60 lines come to 60770 bytes. With the request line and Host the head is 60803 bytes,
  // which fits the budget of 65536 once but not twice.
  for (int i = 0; i < 60; ++i)
    lines += "X-Line-" + std::to_string(i) + ": " + std::string(1000, 'x') + "\r\n";
  // The blank line is left out, so the server has to hold the head and its share of the budget
  // until the test sends the rest.
  const std::string head = "GET /large HTTP/1.1\r\nHost: test\r\n" + lines;

  LoopbackClient first(running.port());
  ASSERT_TRUE(first.send(head));
  std::this_thread::sleep_for(300ms);  // the server holds the first head, unfinished
  LoopbackClient second(running.port());
  ASSERT_TRUE(second.send(head));
  const auto refused = second.readReply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 431);

  // This completes the first head, which was within the budget all along and must not suffer from
  // the refusal of the second.
  ASSERT_TRUE(first.send("\r\n"));
  const auto answered = first.readReply();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200) << answered->body;
  // The first connection's budget came back with its request.
  const auto again = fetch(running.port(), head + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(Server, DropsClientsThatStall) {
  Options options;
  // The head has a shorter limit than the read as a whole. The case with half a body finishes its
  // head in time, so it has to be caught by a limit that also covers the body.
  options.readHeaderTimeout = 300ms;
  options.readTimeout = 600ms;
  options.idleTimeout = 300ms;
  std::atomic<int> handled{0};
  RunningServer running(
      [&](const Request& request) {
        ++handled;
        return echo(request);
      },
      options);
  struct Case {
    const char* name;
    std::string sent;
  };
  const Case cases[] = {
      {"nothing sent", ""},
      {"half a header", "GET / HTTP/1.1\r\nHost: te"},
      {"half a body", "POST / HTTP/1.1\r\nHost: test\r\nContent-Length: 10\r\n\r\nabc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackClient client(running.port());
    ASSERT_TRUE(client.send(c.sent));
    EXPECT_TRUE(client.waitClosed());
  }
  // The handler is called only for a request that has been read in full. This has to be checked
  // before the idle client below, whose request does reach it.
  EXPECT_EQ(handled, 0);

  // A kept-alive connection may idle only so long.
  LoopbackClient idle(running.port());
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.readReply());
  EXPECT_TRUE(idle.waitClosed());
}

TEST(Server, DropsRepliesPastTheWriteTimeout) {
  Options options;
  options.writeTimeout = 100ms;
  std::promise<void> finished;
  RunningServer running(
      [&](const Request& request) {
        // The name is qualified because the plain Reply here is the client's type from the using
        // declaration above.
        return http::Reply::blocking([&] {
          std::this_thread::sleep_for(1500ms);
          // Set after the sleep, so it proves that the function ran on well past the 100 ms after
          // which the reply was due.
          finished.set_value();
          return echo(request);
        });
      },
      options);
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send(get("/slow")));
  EXPECT_FALSE(client.readReply());
  EXPECT_TRUE(client.waitClosed());
  // The handler was not cut short; only its reply was dropped.
  EXPECT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
}

// A handler that waits until its request is cancelled and reports whether it was.
struct Waiter {
  // A promise can be set only once, so one Waiter serves one request.
  std::promise<bool> cancelled;
  std::atomic<int> started{0};

  Handler handler() {
    return [this](const Request& request) {
      // The request is captured by reference, so it has to stay alive until the blocking function
      // returns, even when the client has gone.
      return http::Reply::blocking([this, &request] {
        ++started;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        // The predicate is never true and nothing notifies cv, so the wait ends only by a stop
        // request or after 30 s. The next line asks the token itself, which tells the two apart.
        const bool stopped = !cv.wait_for(lock, request.stop, 30s, [] { return false; });
        cancelled.set_value(stopped && request.stop.stop_requested());
        return Response::plainText(200, "done");
      });
    };
  }
};

TEST(Server, CancelsTheHandlerWhenTheClientLeaves) {
  Waiter waiter;
  RunningServer running(waiter.handler());
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send(post("/wait", "body")));
  while (waiter.started == 0) std::this_thread::sleep_for(5ms);
  // The client leaves only once the handler runs; closing earlier might mean that the handler
  // never starts and the promise is never set.
  client.close();
  auto cancelled = waiter.cancelled.get_future();
  // 20 s is less than the handler's own 30 s, so a handler that merely timed out would fail the
  // test.
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST(Server, StopCancelsRunningHandlers) {
  Waiter waiter;
  auto running = std::make_unique<RunningServer>(waiter.handler());
  LoopbackClient client(running->port());
  ASSERT_TRUE(client.send(get("/wait")));
  while (waiter.started == 0) std::this_thread::sleep_for(5ms);
  // The handler is still waiting at this point and nothing but cancellation would free it before
  // its 30 s are over.
  EXPECT_TRUE(running->stop());
  auto cancelled = waiter.cancelled.get_future();
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST(Server, SlowHandlersDoNotHoldUpOthers) {
  constexpr int kSlow = 8;
  std::latch entered(kSlow);
  std::latch release(1);
  Options options;
  options.ioThreads = 1;
  RunningServer running(
      [&](const Request& request) -> http::Reply {
        if (request.path != "/slow") return echo(request);
        return http::Reply::blocking([&] {
          // Counting down before waiting lets the test know that this call is inside the handler
          // and about to block.
          entered.count_down();
          release.wait();
          return echo(request);
        });
      },
      options);
  std::vector<std::unique_ptr<LoopbackClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<LoopbackClient>(running.port()));
    ASSERT_TRUE(slow.back()->send(get("/slow")));
  }
  entered.wait();  // every slow handler runs at once, each on its own thread
  // There is a single I/O thread, so an answer while all eight calls are held shows that none of
  // them occupies it.
  const auto fast = fetch(running.port(), get("/fast"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->body, "GET /fast 0\n");
  // The slow replies can be read only after this, because their handlers wait for it.
  release.count_down();
  for (auto& client : slow) {
    const auto reply = client->readReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
}

// The kernel lists one entry per thread in this directory, and a default-constructed iterator
// marks its end.
size_t threadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(Server, IdleAndStalledConnectionsCostNoThread) {
  ASSERT_TRUE(raiseOpenFileLimit());
  Options options;
  options.ioThreads = 1;
  RunningServer running(echo, options);
  // One request goes first so that threads started on first use are already in the count taken
  // next.
  ASSERT_TRUE(fetch(running.port(), get("/warm-up")));
  const size_t threadsBefore = threadsOfThisProcess();
  // Each client costs two descriptors in this process, its own and the server's.
  constexpr int kEach = 1000;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  // This makes 2000 connections and about 4000 descriptors in this process, which is why the
  // open-file limit is raised first.
  for (int i = 0; i < 2 * kEach; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(running.port()));
    ASSERT_TRUE(clients.back()->connected());
    // Odd clients stop in the middle of a header name and even ones send nothing, 1000 of each.
    if (i % 2 == 1) {
      ASSERT_TRUE(clients.back()->send("POST /stalled HTTP/1.1\r\nHost: test\r\nContent-Le"));
    }
  }
  for (int i = 0; i < 3; ++i) {
    const auto reply = fetch(running.port(), get("/other"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
  }
  // At most a worker or two more for the requests above, not one per connection.
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + 3);
}

TEST(Server, AnswersEveryConnectionOfAStorm) {
  ASSERT_TRUE(raiseOpenFileLimit());
  Options options;
  options.ioThreads = 3;
  RunningServer running(echo, options);
  // All connected before any request, so that they wait in the kernel's queue and are
  // taken from it, and dealt to the loops, many at a time.
  constexpr int kClients = 500;
  std::vector<std::unique_ptr<LoopbackClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<LoopbackClient>(running.port()));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->send(get("/c" + std::to_string(i))));
  for (int i = 0; i < kClients; ++i) {
    const auto reply = clients[i]->readReply();
    ASSERT_TRUE(reply) << i;
    // Each path carries the client's number, so a reply sent to the wrong connection would show.
    EXPECT_EQ(reply->body, "GET /c" + std::to_string(i) + " 0\n");
  }
}

// The number of descriptors the kernel's table of this process has room for.
size_t descriptorTableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "FDSize:" is seven characters long, and stoul skips the white space between it and the
    // number.
    if (line.starts_with("FDSize:")) return std::stoul(line.substr(7));
  }
  // Without such a line the size counts as 0, and the test below then skips itself, as four times
  // 0 is no growth.
  return 0;
}

// The count includes the descriptor that the iterator itself holds open. Two counts still compare
// correctly, because both include it.
size_t openDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(Server, ReservesTheDescriptorTableWithinTheLimit) {
  ASSERT_TRUE(raiseOpenFileLimit());
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Four times the present size, but no more than the soft limit: a table of 256 gives 1024 if the
  // limit allows that many.
  const size_t want = std::min<size_t>(4 * descriptorTableSize(), limit.rlim_cur);
  if (want <= descriptorTableSize()) GTEST_SKIP() << "the open-file limit leaves no room to grow";
  const size_t open = openDescriptors();
  ASSERT_TRUE(reserveDescriptorTable(want));
  EXPECT_GE(descriptorTableSize(), want);
  // The table has to grow without leaving any descriptor open behind it.
  EXPECT_EQ(openDescriptors(), open);
  // Asked for more than the limit allows, it takes what the limit allows.
  rlimit lowered = limit;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored below
  // without privileges.
  lowered.rlim_cur = want;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_TRUE(reserveDescriptorTable(want + 1000));
  // The limit belongs to the whole process, so it has to be put back for the tests that follow.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(openDescriptors(), open);
}

TEST(Server, ReplacesAThrowingHandlersReplyAndGoesOn) {
  RunningServer running([](const Request& request) -> Response {
    if (request.path == "/throw") throw std::runtime_error("boom");
    return echo(request);
  });
  LoopbackClient client(running.port());
  ASSERT_TRUE(client.send(get("/throw")));
  const auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  // The client gets a fixed text; the exception's own "boom" does not reach it.
  EXPECT_EQ(reply->body, "Internal Server Error\n");
  EXPECT_TRUE(client.waitClosed());
  const auto after = fetch(running.port(), get("/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(Server, ReportsListenErrors) {
  struct Case {
    const char* address;
    const char* error;
  };
  // The text names the address twice, once for the listen call and once for the part that failed
  // to parse, followed by the reason.
  const Case cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"::1:80", "listen tcp ::1:80: address ::1:80: too many colons in address"},
      {"[::1:80", "listen tcp [::1:80: address [::1:80: missing ']' in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: address 127.0.0.1:99999: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Server server(echo);
    const auto listened = server.listen(c.address);
    ASSERT_FALSE(listened);
    EXPECT_EQ(listened.error().text(), c.error);
  }

  Server first(echo);
  // Port 0 lets the system choose a free port, and port() reports the one chosen. The server keeps
  // it, which provokes the clash below.
  ASSERT_TRUE(first.listen("127.0.0.1:0"));
  ASSERT_NE(first.port(), 0);
  Server second(echo);
  const std::string taken = "127.0.0.1:" + std::to_string(first.port());
  const auto inUse = second.listen(taken);
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().text(), "listen tcp " + taken + ": bind: Address already in use");
  // The error also keeps its code, so callers need not compare the text.
  EXPECT_TRUE(inUse.error().is(std::errc::address_in_use));
  EXPECT_FALSE(second.serve());  // not listening

  Server everywhere(echo);
  ASSERT_TRUE(everywhere.listen(":0"));
  EXPECT_NE(everywhere.port(), 0);
}

TEST(Server, StopEndsServe) {
  RunningServer running(echo);
  // A completed request shows that the server is up before it is told to stop.
  ASSERT_TRUE(fetch(running.port(), get("/")));
  EXPECT_TRUE(running.stop());
}

TEST(Server, KeepsPerLoopStateOnEachIOThreadWhileItsLoopRuns) {
  constexpr size_t kThreads = 3;
  std::mutex mu;
  std::set<std::thread::id> made;
  std::set<std::thread::id> handling;
  std::set<std::thread::id> released;
  bool releasedEarly = false;
  Options options;
  options.ioThreads = kThreads;
  // The hook runs on a loop's thread and returns the state to keep there. Here that state is the
  // loop's own address.
  options.onLoopThread = [&](boost::asio::io_context& loop) {
    std::lock_guard lock(mu);
    made.insert(std::this_thread::get_id());
    // The deleter frees nothing, since the loop is not owned here. It only records where and when
    // the last reference is dropped. It locks mu itself, which works because it runs after the
    // hook has returned and released its own lock.
    return std::shared_ptr<void>(&loop, [&](void* state) {
      std::lock_guard lock(mu);
      released.insert(std::this_thread::get_id());
      // A loop that has not stopped could still run work that needs the state, so a release at
      // that moment counts as early.
      if (!static_cast<boost::asio::io_context*>(state)->stopped()) releasedEarly = true;
    });
  };
  RunningServer running(
      [&](const Request&) -> http::Reply {
        // The handler answers directly and not through Reply::blocking, so the thread recorded is
        // the one that runs the loop.
        std::lock_guard lock(mu);
        handling.insert(std::this_thread::get_id());
        return Response{};
      },
      options);
  // Connections are dealt to the loops in turn, so these reach every one.
  for (size_t i = 0; i < 2 * kThreads; ++i) ASSERT_TRUE(fetch(running.port(), get("/")));
  // The server has to be stopped before the sets are compared, because the states are released
  // only as the loops end. The lock is taken after that, as the deleters need it too.
  EXPECT_TRUE(running.stop());

  std::lock_guard lock(mu);
  EXPECT_EQ(made.size(), kThreads);
  EXPECT_EQ(handling, made);  // each request on a thread that holds its loop's state
  EXPECT_EQ(released, made);  // each released on the thread that made it
  EXPECT_FALSE(releasedEarly);
}

}  // namespace
}  // namespace kestrune::http
