/*
 * Runs the client against a fake server and against loopback ports that stall or refuse, and
 * checks both the results and what the fake recorded. Blocking calls return their Result directly;
 * calls begun with start() hand it to a callback, which runs on the client's own thread or, where
 * a LoopCalls is bound, on that event loop's thread. The fixture's settings are read anew by the
 * blocking calls, so a test steers them by changing its fields in between. Time-outs and
 * cancellations are checked against wall-clock bounds chosen well below the fake's delays. Later
 * tests cover connection reuse, thread affinity and what becomes of open calls when a loop stops.
 */
#include "divera/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "divera/transport.h"
#include "json/parse.h"
#include "support/fake_divera.h"
#include "support/loopback.h"

namespace kestrune::divera {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Made only of characters that need no escaping in a URL, so the tests can look for it verbatim in
// queries and error texts.
constexpr char kKey[] = "sEcReT-Key-0123456789";

json::Value parseJSON(std::string_view text) {
  return json::parse(text).value();
}

// Where a loopback port that nobody serves leaves a client waiting.
enum class Stall {
  Connecting,  // the accept queue is full, so connection attempts go unanswered
  Sending,     // the system takes connections in, but nobody reads what they carry
};

// A loopback port on which connections never get an answer.
class StalledListener {
 public:
  explicit StalledListener(Stall stall = Stall::Connecting) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below writes the chosen
    // port back into this struct, where the filler connections need it too.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    // In the Sending case a backlog of 8 lets the system finish handshakes although accept is
    // never called, so a client connects and then finds its data unread.
    EXPECT_EQ(::listen(listener_, stall == Stall::Connecting ? 0 : 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
    if (stall != Stall::Connecting) return;
    // The queue holds one finished handshake; later connection attempts go unanswered.
    for (int& fd : fillers_) {
      // Non-blocking, because an attempt that finds the queue full gets no answer and would
      // otherwise hang the constructor.
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), size);
    }
    // Gives the fillers time to occupy the queue before a test makes its own attempt.
    std::this_thread::sleep_for(50ms);
  }
  ~StalledListener() {
    for (const int fd : fillers_) {
      // The fillers stay at -1 when the port only stalls the sending, so there is nothing to close
      // then.
      if (fd >= 0) ::close(fd);
    }
    ::close(listener_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

// A loopback port on which nobody listens.
std::string refusingBaseURL() {
  return "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
}

// Member order matters here: settings takes its base URL from the fake, and the client is declared
// last so that it is destroyed first, while the settings its lambda reads and the server it talks
// to still exist.
class ClientTest : public ::testing::Test {
 protected:
  fakes::FakeDivera divera;
  config::DiveraConfig settings{.BaseURL = divera.baseURL(), .AccessKey = kKey, .UCR = 0, .TimeoutS = 10};
  // The lambda returns the current settings by value, so a change a test makes shows in the next
  // blocking call without a new client.
  Client client{[this] { return settings; }};

  // Holds for each exchange that did not complete, even if a status line or part of the body had
  // already arrived: the response stays blank and status 0 marks the absence of a reply.
  static void expectNoReply(const Result& result) {
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.response.StatusCode, 0);
    EXPECT_EQ(result.response.ContentType, "");
    EXPECT_EQ(result.response.Body, "");
  }
};

TEST_F(ClientTest, CreatePostsCompactSortedJSONWithKeyAndUnit) {
  // Trailing slashes of the base URL must not end up in the path; the recorded path below starts
  // with exactly one.
  settings.BaseURL += "//";
  settings.UCR = 42;
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.status = 201, .body = R"({"success":true})"});
  const std::string text(1'100'000, 't');  // large enough that libcurl would ask for "100 Continue"
  const json::Value payload = parseJSON(R"({"Alarm":{"title":"<A&B>","text":")" + text + R"(","a":1}})");

  // An empty stop token can never fire, so this call ends only by reply, failure or time-out.
  const Result result = client.Create({}, "alarms", payload);

  ASSERT_TRUE(result.ok()) << result.error->text();
  EXPECT_EQ(result.response.StatusCode, 201);
  EXPECT_EQ(result.response.ContentType, "application/json");
  EXPECT_EQ(result.response.Body, R"({"success":true})");
  const auto requests = divera.requests();
  ASSERT_EQ(requests.size(), 1u);
  const fakes::RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.path, "/api/v2/alarms");
  EXPECT_EQ(sent.rawQuery, std::string("accesskey=") + kKey + "&ucr=42");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  // With an Expect header the client would hold the body back until the server sent an interim
  // reply or a wait ran out.
  EXPECT_EQ(sent.header("Expect"), "");
  // Compared with EXPECT_TRUE because EXPECT_EQ would print both bodies of over a megabyte on
  // failure; the message shows just the two ends.
  EXPECT_TRUE(sent.body == R"({"Alarm":{"a":1,"text":")" + text + R"(","title":"\u003cA\u0026B\u003e"}})")
      << sent.body.substr(0, 40) << "..." << sent.body.substr(sent.body.size() - 40);
}

TEST_F(ClientTest, CallsWithoutBodySendNoneAndTheirOwnQuery) {
  // The configured unit is added to pulls and to the plain POST, but not to the relations calls,
  // whose expected queries hold the key alone or with a cluster.
  settings.UCR = 42;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  divera.on("GET", "/api/v3/user-cluster-relations", fakes::Reply{.body = "[]"});
  divera.on("POST", "/api/v2/news", fakes::Reply{.body = "{}"});
  const std::string key = std::string("accesskey=") + kKey;
  struct Case {
    const char* name;
    // Stored as a callable so that the call happens inside the loop, where the requests are
    // counted before and after it.
    std::function<Result()> call;
    std::string wantMethod, wantPath, wantQuery;
  };
  const Case cases[] = {
      {"pull with the configured unit", [&] { return client.PullAll({}); }, "GET", "/api/v2/pull/all",
       key + "&ucr=42"},
      {"pull of another unit",
       [&] {
         // A unit in the caller's query replaces the configured one: the query ends in ucr=10,
         // with no second ucr=42.
         return client.PullAll({}, {{"ucr", {"10"}}});
       },
       "GET", "/api/v2/pull/all", key + "&ucr=10"},
      {"relations without cluster", [&] { return client.ListUserClusterRelations({}, std::nullopt); }, "GET",
       "/api/v3/user-cluster-relations", key},
      {"relations with cluster 0", [&] { return client.ListUserClusterRelations({}, 0); }, "GET",
       "/api/v3/user-cluster-relations", key},
      {"relations with a negative cluster", [&] { return client.ListUserClusterRelations({}, -3); }, "GET",
       "/api/v3/user-cluster-relations", key},
      {"relations of cluster 7", [&] { return client.ListUserClusterRelations({}, 7); }, "GET",
       "/api/v3/user-cluster-relations", key + "&clusterId=7"},
      // libcurl labels a bare POST as a form unless told otherwise.
      {"POST without body", [&] { return client.Request({}, "POST", "/api/v2/news"); }, "POST",
       "/api/v2/news", key + "&ucr=42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = divera.requests().size();
    const Result result = c.call();
    EXPECT_TRUE(result.ok());
    const auto requests = divera.requests();
    // Exactly one more request than before rules out a silent repeat, and makes back() the request
    // of this case.
    ASSERT_EQ(requests.size(), before + 1);
    const fakes::RecordedRequest& sent = requests.back();
    EXPECT_EQ(sent.method, c.wantMethod);
    EXPECT_EQ(sent.path, c.wantPath);
    EXPECT_EQ(sent.rawQuery, c.wantQuery);
    EXPECT_EQ(sent.header("Content-Type"), "");
    EXPECT_EQ(sent.body, "");
  }
}

TEST_F(ClientTest, OtherMethodsAreSentAsGiven) {
  // A HEAD reply never carries a body, so a client that waited for one would run into the time-out
  // here.
  for (const char* method : {"PUT", "DELETE", "HEAD"}) {
    divera.on(method, "/api/v2/things", fakes::Reply{.body = "{}"});
  }
  struct Case {
    const char* method;
    std::optional<json::Value> body;
    // Empty means the header must be absent or blank; a content type is expected only along with a
    // body.
    std::string wantBody, wantContentType;
  };
  const Case cases[] = {
      {"PUT", parseJSON(R"({"b":1,"a":2})"), R"({"a":2,"b":1})", "application/json"},
      {"DELETE", std::nullopt, "", ""},
      {"HEAD", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const Result result = client.Request({}, c.method, "/api/v2/things", {}, c.body);
    ASSERT_TRUE(result.ok()) << result.error->text();
    EXPECT_EQ(result.response.StatusCode, 200);
    const fakes::RecordedRequest sent = divera.requests().back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.body, c.wantBody);
    EXPECT_EQ(sent.header("Content-Type"), c.wantContentType);
  }
}

TEST_F(ClientTest, DryRunEchoesEverythingButGetWithoutSending) {
  settings.DryRun = true;
  // The empty key shows that a dry run is answered before the key is looked at.
  settings.AccessKey = "";
  struct Case {
    const char* name;
    std::function<Result()> call;
    // The echo is compact JSON with sorted keys and the same escapes as a real body. A missing
    // body appears as null, and the echoed path gets neither the key nor the unit added.
    std::string want;
  };
  const Case cases[] = {
      {"create news",
       [&] { return client.Create({}, "news", parseJSON(R"({"News":{"title":"a<b","id":2}})")); },
       R"({"body":{"News":{"id":2,"title":"a\u003cb"}},"dry_run":true,"method":"POST","path":"/api/v2/news"})"},
      {"no body, path kept as given", [&] { return client.Request({}, "PUT", "/x?y=1"); },
       R"({"body":null,"dry_run":true,"method":"PUT","path":"/x?y=1"})"},
      {"letter case of GET counts", [&] { return client.Request({}, "get", "/api/v2/pull/all"); },
       R"({"body":null,"dry_run":true,"method":"get","path":"/api/v2/pull/all"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = c.call();
    ASSERT_TRUE(result.ok()) << result.error->text();
    EXPECT_EQ(result.response.StatusCode, 200);
    EXPECT_EQ(result.response.ContentType, "application/json");
    EXPECT_EQ(result.response.Body, c.want);
  }
  // Counts connections and not just requests, so even an opened but unused connection would fail
  // the test.
  EXPECT_EQ(divera.connections(), 0u);

  // A GET is always sent, so it needs the key.
  const Result withoutKey = client.PullAll({});
  expectNoReply(withoutKey);
  EXPECT_EQ(withoutKey.error->text(), "Divera247 access_key is empty");
  EXPECT_EQ(divera.connections(), 0u);
  // Dry run is still on at this point; the reply from the fake below proves that the GET really
  // went out.
  settings.AccessKey = kKey;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = R"({"data":{}})"});
  EXPECT_EQ(client.PullAll({}).response.Body, R"({"data":{}})");
  EXPECT_EQ(divera.requests().size(), 1u);
}

// The missing key is noticed before connecting, so the fake sees no connection at all.
TEST_F(ClientTest, EmptyAccessKeySendsNothing) {
  settings.AccessKey = "";
  const Result result = client.Create({}, "alarms", parseJSON("{}"));
  expectNoReply(result);
  EXPECT_EQ(result.error->text(), "Divera247 access_key is empty");
  EXPECT_EQ(divera.connections(), 0u);
}

TEST_F(ClientTest, StatusOutside2xxIsAnErrorCarryingTheWholeReply) {
  struct Case {
    int status;
    std::string contentType, body;
  };
  // Each reply must arrive twice: its fields unchanged in the response, and its status and full
  // body in the error text. An empty body leaves the text ending right after the colon and space.
  const Case cases[] = {
      {403, "application/json", R"({"success":false,"message":"access_key invalid"})"},
      {500, "text/html", std::string(100'000, 'e')},  // not shortened
      {302, "", ""},                                  // redirects are not followed
      {300, "text/plain", "just outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Registering the same method and path again replaces the reply for the next round.
    divera.on("GET", "/api/v2/pull/all",
              fakes::Reply{.status = c.status, .contentType = c.contentType, .body = c.body});
    const Result result = client.PullAll({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->text(), "Divera247 API HTTP " + std::to_string(c.status) + ": " + c.body);
    EXPECT_EQ(result.response.StatusCode, c.status);
    EXPECT_EQ(result.response.ContentType, c.contentType);
    EXPECT_EQ(result.response.Body, c.body);
  }
  // 299 is the last status that counts as success; the 300 in the table is the first above it that
  // does not.
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.status = 299, .body = "edge"});
  EXPECT_TRUE(client.PullAll({}).ok());
}

// A reply over the limit is still a success with its real status, so a caller may receive JSON
// that ends in the middle and must expect its parsing to fail.
TEST_F(ClientTest, RepliesAreCutAt8MiBWithoutNotice) {
  struct Case {
    const char* name;
    size_t size;
    size_t want;
  };
  const Case cases[] = {
      {"exactly the limit", kMaxReplyBytes, kMaxReplyBytes},
      {"one byte more", kMaxReplyBytes + 1, kMaxReplyBytes},
      // Reading all of it would outlast the time-out: the client must stop at the limit.
      {"a terabyte", size_t{1} << 40, kMaxReplyBytes},
  };
  // A terabyte in 20 seconds would take about 55 GB per second, so the last case can pass only if
  // the client stops reading by itself.
  settings.TimeoutS = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake fills the body up to padTo bytes after the given start, which is why the text
    // continues with x.
    divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{\"head\":", .padTo = c.size});
    const Result result = client.PullAll({});
    ASSERT_TRUE(result.ok()) << result.error->text();
    EXPECT_EQ(result.response.StatusCode, 200);
    EXPECT_EQ(result.response.Body.size(), c.want);
    EXPECT_TRUE(result.response.Body.starts_with("{\"head\":xxx"));
  }
}

// One limit covers connecting, waiting and reading together, so each phase is stalled in turn. In
// the last case 10 of 100 body bytes arrive before the stall, and still no partial response may
// come out.
TEST_F(ClientTest, TimeOutBoundsTheWholeExchange) {
  StalledListener stalled;
  struct Case {
    const char* name;
    std::string baseURL;
    fakes::Reply reply;
  };
  const Case cases[] = {
      {"connecting", stalled.baseURL(), {}},
      {"waiting for the reply", divera.baseURL(), {.delay = 5s}},
      {"reading the body",
       divera.baseURL(),
       {.body = "{}", .padTo = 100, .closeAfter = 10, .stallBeforeClose = 5s}},
  };
  settings.TimeoutS = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL;
    divera.on("GET", "/api/v2/pull/all", c.reply);
    const auto start = Clock::now();
    const Result result = client.PullAll({});
    const auto took = Clock::now() - start;
    expectNoReply(result);
    EXPECT_EQ(result.error->kind(), base::ErrorKind::DeadlineExceeded) << result.error->text();
    // The lower bound sits a little under the one second set, to allow for timer differences. The
    // upper bound is below the fake's 5 seconds, so waiting for the server instead of the limit
    // would fail.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
  }
}

// A POST that went out whole may have taken effect although no reply came, while one that did not
// was never complete at the server. The requestSent flag keeps the two apart.
TEST_F(ClientTest, TimeOutTellsWhetherTheRequestWentOut) {
  StalledListener connecting;
  StalledListener sending(Stall::Sending);
  struct Case {
    const char* name;
    std::string baseURL;
    // 32 MiB is meant to exceed what the socket buffers on both ends take in, so sending stalls
    // partway. The 1 MiB body goes to the fake, which reads it, and therefore counts as sent.
    size_t bodyBytes;
    bool sent;
  };
  const Case cases[] = {
      {"connecting", connecting.baseURL(), 10, false},
      {"sending a body the peer does not read", sending.baseURL(), 32u << 20, false},
      {"waiting for the reply", divera.baseURL(), 10, true},
      {"waiting for the reply to a large body", divera.baseURL(), 1u << 20, true},
  };
  settings.TimeoutS = 1;
  divera.on("POST", "/api/v2/alarms", fakes::Reply{.delay = 5s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL;
    json::Object alarm;
    // Built directly as a JSON object, which spares parsing a text of up to 32 MiB.
    alarm["text"] = std::string(c.bodyBytes, 't');
    const Result result = client.Create({}, "alarms", json::Value(std::move(alarm)));
    expectNoReply(result);
    EXPECT_EQ(result.error->kind(), base::ErrorKind::DeadlineExceeded) << result.error->text();
    EXPECT_EQ(result.requestSent, c.sent);
  }
}

// The kind alone does not decide whether a retry may help: 501 and 505 are Unavailable like 503,
// yet not transient, since repeating the same request would not change the answer.
TEST_F(ClientTest, FailuresCarryKindsAndSayWhetherARetryMayHelp) {
  using enum base::ErrorKind;
  struct Case {
    const char* name;
    fakes::Reply reply;
    base::ErrorKind kind;
    bool transient;
    // The two defaulted fields let most rows give just reply, kind and transience. An empty key in
    // a row is used as it stands, whereas an empty base URL selects the fake.
    std::string baseURL = "";  // the fake when empty
    std::string key = kKey;
  };
  const Case cases[] = {
      {"empty access key", {}, Unauthenticated, false, "", ""},
      {"unusable base URL", {}, InvalidInput, false, "http://app example"},
      {"connection refused", {}, Unavailable, true, refusingBaseURL()},
      {"reply cut short", {.body = "{}", .padTo = 1000, .closeAfter = 20}, Unavailable, true},
      {"nothing but a closed connection", {.body = "{}", .closeAfter = 0}, Unavailable, true},
      {"time-out", {.delay = 3s}, DeadlineExceeded, true},
      {"400", {.status = 400}, InvalidInput, false},
      {"401", {.status = 401}, Unauthenticated, false},
      {"403", {.status = 403}, PermissionDenied, false},
      {"404", {.status = 404}, NotFound, false},
      {"408", {.status = 408}, Unavailable, true},
      {"409", {.status = 409}, InvalidInput, false},
      {"422", {.status = 422}, InvalidInput, false},
      {"425", {.status = 425}, Unavailable, true},
      {"429", {.status = 429}, ResourceExhausted, true},
      {"500", {.status = 500}, Unavailable, true},
      {"501", {.status = 501}, Unavailable, false},
      {"502", {.status = 502}, Unavailable, true},
      {"503", {.status = 503}, Unavailable, true},
      {"504", {.status = 504}, Unavailable, true},
      {"505", {.status = 505}, Unavailable, false},
      {"redirect", {.status = 302}, Internal, false},
  };
  // One second against the 3 second delay of the time-out row; the other rows fail without waiting
  // for the limit.
  settings.TimeoutS = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL.empty() ? divera.baseURL() : c.baseURL;
    settings.AccessKey = c.key;
    divera.on("GET", "/api/v2/pull/all", c.reply);
    const Result result = client.PullAll({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind(), c.kind) << result.error->text();
    EXPECT_EQ(transient(result), c.transient);
  }

  settings.BaseURL = divera.baseURL();
  settings.AccessKey = kKey;
  // Cancelling is the caller's own decision, so it must not count as transient, although no reply
  // came.
  std::stop_source cancelled;
  cancelled.request_stop();
  const Result stopped = client.PullAll(cancelled.get_token());
  EXPECT_EQ(stopped.error->kind(), Cancelled);
  EXPECT_FALSE(transient(stopped));
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  EXPECT_FALSE(transient(client.PullAll({})));
}

TEST_F(ClientTest, CancellationEndsTheExchangeAtOnce) {
  StalledListener stalled;
  struct Case {
    const char* name;
    std::string baseURL;
    fakes::Reply reply;
  };
  const Case cases[] = {
      {"connecting", stalled.baseURL(), {}},
      {"waiting for the reply", divera.baseURL(), {.delay = 30s}},
      {"reading the body",
       divera.baseURL(),
       {.body = "{}", .padTo = 100, .closeAfter = 10, .stallBeforeClose = 30s}},
  };
  // Far beyond the test's own bounds, so only the stop can end a call in time.
  settings.TimeoutS = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL;
    divera.on("POST", "/api/v2/events", c.reply);
    std::stop_source source;
    // Declared after the stop source, so the thread is joined before the source it uses is
    // destroyed.
    std::jthread canceller([&] {
      std::this_thread::sleep_for(300ms);
      source.request_stop();
    });
    // The clock starts about when the canceller does: 300 ms pass before the stop, which leaves
    // some 500 ms of the 800 for the client to react.
    const auto start = Clock::now();
    const Result result = client.Create(source.get_token(), "events", parseJSON("{}"));
    const auto took = Clock::now() - start;
    expectNoReply(result);
    EXPECT_EQ(result.error->kind(), base::ErrorKind::Cancelled) << result.error->text();
    // Well below the second that libcurl would otherwise wait before looking again.
    EXPECT_LT(took, 800ms);
  }

  settings.BaseURL = divera.baseURL();
  // Taken before the call, because the cases above have already opened connections to the fake.
  const size_t connections = divera.connections();
  std::stop_source cancelled;
  // The stop is requested before the call starts, so it must end without even connecting.
  cancelled.request_stop();
  const Result result = client.Create(cancelled.get_token(), "events", parseJSON("{}"));
  expectNoReply(result);
  EXPECT_EQ(result.error->kind(), base::ErrorKind::Cancelled);
  EXPECT_EQ(divera.connections(), connections);
}

TEST_F(ClientTest, BrokenOrMissingRepliesYieldStatusZero) {
  struct Case {
    const char* name;
    std::string baseURL;
    fakes::Reply reply;
  };
  // The second case sends status 500 and 20 of 1000 body bytes. The status must not surface, or a
  // broken transfer would look like a complete error reply.
  const Case cases[] = {
      {"connection refused", refusingBaseURL(), {}},
      {"closed mid-reply", divera.baseURL(), {.status = 500, .body = "{}", .padTo = 1000, .closeAfter = 20}},
      {"closed before the body", divera.baseURL(), {.body = "{}", .closeAfter = 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL;
    divera.on("GET", "/api/v2/pull/all", c.reply);
    const Result result = client.PullAll({});
    expectNoReply(result);
    // The text names the method and the URL without its query, which is the part that holds the
    // key.
    EXPECT_TRUE(result.error->text().starts_with("Divera247 GET " + c.baseURL + "/api/v2/pull/all: "))
        << result.error->text();
  }
}

TEST_F(ClientTest, ErrorTextsNeverContainTheAccessKey) {
  struct Case {
    const char* name;
    std::string baseURL;
    fakes::Reply reply;
  };
  // The key can reach an error text by several ways: through the query the client adds, through a
  // base URL that contains it, and through a server that repeats the request in its reply.
  const Case cases[] = {
      {"transport failure", refusingBaseURL(), {}},
      {"transport failure, key in base_url", refusingBaseURL() + "/" + kKey, {}},
      {"malformed URL", "http://app example/?accesskey=" + std::string(kKey), {}},
      {"time-out", divera.baseURL(), {.delay = 3s}},
      {"reply that echoes the request",
       divera.baseURL(),
       {.status = 400, .body = std::string("bad request /api/v2/pull/all?accesskey=") + kKey}},
  };
  // Shorter than the 3 second delay, so the fourth case fails by time-out.
  settings.TimeoutS = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.BaseURL = c.baseURL;
    divera.on("GET", "/api/v2/pull/all", c.reply);
    const Result result = client.PullAll({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->text().find(kKey), std::string::npos) << result.error->text();
  }
  // The reply itself stays as it came; only the error text hides the key.
  EXPECT_NE(client.PullAll({}).response.Body.find(kKey), std::string::npos);
}

TEST_F(ClientTest, OnlyHttpAndHttpsAreFetched) {
  const std::string hostPort = divera.baseURL().substr(std::string("http://").size());
  for (const std::string scheme : {"ftp", "gopher", "dict", "telnet", "file"}) {
    SCOPED_TRACE(scheme);
    settings.BaseURL = scheme + "://" + hostPort;
    const Result result = client.PullAll({});
    expectNoReply(result);
    // The scheme is refused up front; the connection count after the loop confirms that nothing
    // was dialled.
    EXPECT_TRUE(result.error->text().starts_with("Divera247 unsupported URL scheme")) << result.error->text();
  }
  EXPECT_EQ(divera.connections(), 0u);
}

// Three calls in a row may open only one connection, so the client must keep it open and find it
// again for the next call.
TEST_F(ClientTest, ReusesConnectionsBetweenCalls) {
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.PullAll({}).ok());
  EXPECT_EQ(divera.requests().size(), 3u);
  EXPECT_EQ(divera.connections(), 1u);
}

TEST_F(ClientTest, ConcurrentCallsStayApart) {
  constexpr size_t kThreads = 6;
  // Every reply waits until all calls are in flight, so they must overlap.
  divera.on("GET", "/api/v2/pull/all", [&](const fakes::RecordedRequest& request) {
    // The wait of 5 seconds is below the client's time-out of 10, so missing overlap shows in
    // maxConcurrent and not as a time-out.
    divera.waitForRequests(kThreads, 5s);
    // Sends the query back, so each result can be matched to the call that asked for it.
    return fakes::Reply{.body = request.rawQuery};
  });
  // Sized beforehand, so each thread writes its own element and no lock is needed.
  std::vector<Result> results(kThreads);
  {
    // The threads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      // The index is captured by value, because the loop variable moves on while the thread runs.
      threads.emplace_back([&, i] { results[i] = client.PullAll({}, {{"ucr", {std::to_string(i + 1)}}}); });
    }
  }
  for (size_t i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].ok()) << results[i].error->text();
    EXPECT_EQ(results[i].response.Body, std::string("accesskey=") + kKey + "&ucr=" + std::to_string(i + 1));
  }
  EXPECT_EQ(divera.maxConcurrent(), kThreads);
}

// What calls started without waiting answered, and on which thread.
class Answers {
 public:
  // Takes one call's result.
  Client::Done take() {
    // The callback holds a pointer to this object, which must therefore outlive the call it was
    // given to.
    return [this](Result result) {
      std::lock_guard lock(mu_);
      // Result and thread ID are added under one lock, so equal positions in the two vectors
      // belong to the same answer, in order of arrival.
      results_.push_back(std::move(result));
      threads_.push_back(std::this_thread::get_id());
      grew_.notify_all();
    };
  }
  // Waits until `count` results came; false when `limit` passed first.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // Counts answers since construction, not since the last wait: after waiting for 1, the next
    // wait has to ask for 2.
    return grew_.wait_for(lock, limit, [&] { return results_.size() >= count; });
  }
  std::vector<Result> results() {
    // Returns a copy made under the lock, since another answer may arrive while the caller still
    // looks at it.
    std::lock_guard lock(mu_);
    return results_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable grew_;
  std::vector<Result> results_;
  std::vector<std::thread::id> threads_;
};

// The unit doubles as a tag by which a test can tell its calls apart in the recorded queries and
// the replies.
Call pull(std::string ucr = "1") {
  return Call{.method = "GET", .path = "/api/v2/pull/all", .query = {{"ucr", {std::move(ucr)}}}};
}

TEST_F(ClientTest, StartedCallsWaitTogetherOnTheClientsThread) {
  // One after the other, 50 replies delayed by a second each would take 50 seconds; the bound
  // below is 5.
  constexpr size_t kCalls = 50;
  divera.on("GET", "/api/v2/pull/all", [](const fakes::RecordedRequest& request) {
    return fakes::Reply{.body = request.query.at("ucr").front(), .delay = 1s};
  });
  Answers answers;
  const auto started = Clock::now();
  // The settings go along with each call, so switching to dry run afterwards affects just the one
  // started next.
  for (size_t i = 0; i < kCalls; ++i) client.start({}, settings, pull(std::to_string(i)), answers.take());
  // Nothing is answered on the thread that starts the calls, not even a dry run.
  settings.DryRun = true;
  client.start({}, settings, Call{.method = "POST", .path = createPath("alarms")}, answers.take());
  ASSERT_TRUE(answers.waitFor(kCalls + 1, 10s));
  EXPECT_LT(Clock::now() - started, 5s);  // together, not one after the other
  EXPECT_EQ(divera.maxConcurrent(), kCalls);

  std::this_thread::sleep_for(100ms);  // a second answer to any call would come by now
  const std::vector<Result> results = answers.results();
  ASSERT_EQ(results.size(), kCalls + 1);
  // Each pull returns its own number and the dry run its echo, so 51 distinct bodies show that no
  // answer was lost, doubled or handed to the wrong call.
  std::set<std::string> bodies;
  for (const Result& result : results) {
    ASSERT_TRUE(result.ok()) << result.error->text();
    bodies.insert(result.response.Body);
  }
  EXPECT_EQ(bodies.size(), kCalls + 1);
  const std::vector<std::thread::id> threads = answers.threads();
  // All callbacks run on a single thread that is not the caller's, so a callback that blocks would
  // hold up the answers of the others.
  EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 1u);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST_F(ClientTest, AStartedCallEndsAtOnceWhenItsStopFires) {
  settings.TimeoutS = 60;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}", .delay = 30s});
  std::stop_source leaving;
  std::stop_source staying;
  Answers left;
  Answers stayed;
  client.start(leaving.get_token(), settings, pull(), left.take());
  client.start(staying.get_token(), settings, pull(), stayed.take());
  // Both requests must have reached the fake before the stop fires; only then does it hit calls
  // that wait for a reply, and requestSent can be expected to be true.
  ASSERT_TRUE(divera.waitForRequests(2, 10s));

  const auto stopped = Clock::now();
  leaving.request_stop();
  ASSERT_TRUE(left.waitFor(1, 800ms));
  EXPECT_LT(Clock::now() - stopped, 800ms);
  const Result cancelled = left.results().front();
  expectNoReply(cancelled);
  EXPECT_EQ(cancelled.error->kind(), base::ErrorKind::Cancelled) << cancelled.error->text();
  EXPECT_TRUE(cancelled.requestSent);
  // The other call goes on until its own stop fires.
  EXPECT_FALSE(stayed.waitFor(1, 300ms));
  // Also ends the second call before its Answers object goes out of scope, since the callback
  // still points to it.
  staying.request_stop();
  ASSERT_TRUE(stayed.waitFor(1, 800ms));
  EXPECT_EQ(stayed.results().front().error->kind(), base::ErrorKind::Cancelled);

  // A stop that fired before the start sends nothing.
  const size_t connections = divera.connections();
  Answers never;
  // This token has already fired. The callback must still come, so that whoever started the call
  // is not left waiting.
  client.start(leaving.get_token(), settings, pull(), never.take());
  ASSERT_TRUE(never.waitFor(1, 800ms));
  EXPECT_EQ(never.results().front().error->kind(), base::ErrorKind::Cancelled);
  EXPECT_EQ(divera.connections(), connections);
  // Still the two requests from the start of the test.
  EXPECT_EQ(divera.requests().size(), 2u);
}

TEST_F(ClientTest, CallsStartedOneAfterTheOtherReuseTheirConnection) {
  constexpr int kCalls = 4;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  Answers answers;
  // Each answer starts the next call, as a delivery to several mappings does.
  std::function<void(int)> next = [&](int left) {
    client.start({}, settings, pull(), [&, left, done = answers.take()](Result result) mutable {
      done(std::move(result));
      // With 4 calls left counts 4, 3, 2, 1, and the answer at 1 starts no further call.
      if (left > 1) next(left - 1);
    });
  };
  next(kCalls);
  ASSERT_TRUE(answers.waitFor(kCalls, 10s));
  for (const Result& result : answers.results()) EXPECT_TRUE(result.ok()) << result.error->text();
  EXPECT_EQ(divera.requests().size(), static_cast<size_t>(kCalls));
  // The next call starts inside the callback of the previous one, so the connection must already
  // be free for reuse by then.
  EXPECT_EQ(divera.connections(), 1u);
  // Calls that wait share the same connections.
  ASSERT_TRUE(client.PullAll({}).ok());
  EXPECT_EQ(divera.connections(), 1u);
}

// A thread that runs an event loop with a LoopCalls bound to it, as an HTTP server's
// I/O thread does.
class LoopThread {
 public:
  // LoopCalls is created and destroyed on the loop's own thread, around run(). Calls started there
  // are bound to this loop meanwhile, and those still open when run() returns are answered as it
  // ends.
  LoopThread()
      : thread_([this] {
          const LoopCalls calls(io_);
          io_.run();
        }) {
    id_ = thread_.get_id();
  }
  // A thread that is still joinable when destroyed would terminate the program.
  ~LoopThread() { stop(); }

  std::thread::id id() const { return id_; }
  boost::asio::io_context& io() { return io_; }

  // Runs `work` on the loop's thread and returns once it has.
  void run(const std::function<void()>& work) {
    // Blocks the calling thread, so it must not be called from the loop's own thread or after
    // stop(): in both cases the posted work would never run and the wait would not end.
    std::promise<void> ran;
    boost::asio::post(io_, [&] {
      work();
      ran.set_value();
    });
    ran.get_future().wait();
  }

  // Stops the loop and waits for its thread, whose LoopCalls ends once the loop has.
  void stop() {
    // Makes run() return without working off handlers that are still queued.
    io_.stop();
    // The check allows a second stop(), as happens when a test stops the loop and the destructor
    // follows.
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_{1};
  // Keeps run() from returning while the loop has nothing to do. It and the io_context stand
  // before the thread because the thread uses the loop as soon as it starts.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy_ =
      boost::asio::make_work_guard(io_);
  std::thread thread_;
  // Kept separately because a joined thread no longer reports its ID, and tests compare against it
  // after stop().
  std::thread::id id_;
};

TEST_F(ClientTest, CallsStartedOnAnEventLoopAnswerOnItsThread) {
  constexpr int kCalls = 3;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  Answers answers;
  std::atomic<int> early = 0;  // answers that came before their start returned
  LoopThread loop;
  const auto startHere = [&](const config::DiveraConfig& with, Client::Done then) {
    // Shared with the callback, which may run long after this function has left. A plain bool is
    // enough, as start and answer both happen on the loop's thread.
    auto returned = std::make_shared<bool>(false);
    client.start({}, with, pull(), [&, returned, then = std::move(then)](Result result) mutable {
      // A callback that runs inside start() would find the flag still false and be counted.
      if (!*returned) ++early;
      then(std::move(result));
    });
    *returned = true;
  };
  // Each answer starts the next call, as a delivery to several mappings does.
  std::function<void(int)> next = [&](int left) {
    startHere(settings, [&, left, done = answers.take()](Result result) mutable {
      done(std::move(result));
      if (left > 1) next(left - 1);
    });
  };
  // All three steps run in a single turn of the loop, so the answers to the started calls can come
  // only after the blocking call has returned.
  loop.run([&] {
    next(kCalls);
    // Answered without a request, and still only once start has returned.
    config::DiveraConfig keyless = settings;
    keyless.AccessKey.clear();
    startHere(keyless, answers.take());
    // A call waited for goes out on the client's own thread, which this one does not hold up.
    EXPECT_TRUE(client.PullAll({}).ok());
  });
  // Three chained calls and the one without a key make four answers; the blocking call does not
  // pass through this object.
  ASSERT_TRUE(answers.waitFor(kCalls + 1, 10s));

  const std::vector<Result> results = answers.results();
  ASSERT_EQ(results.size(), static_cast<size_t>(kCalls + 1));
  // The answer without a key may arrive before or between the others, so it is counted and not
  // looked up by position.
  int unauthenticated = 0;
  for (const Result& result : results) {
    if (!result.ok() && result.error->kind() == base::ErrorKind::Unauthenticated) {
      ++unauthenticated;
    } else {
      EXPECT_TRUE(result.ok()) << result.error->text();
    }
  }
  EXPECT_EQ(unauthenticated, 1);
  for (const std::thread::id thread : answers.threads()) EXPECT_EQ(thread, loop.id());
  EXPECT_EQ(early, 0);
  // Three chained requests and the blocking one; the call without a key sends none.
  EXPECT_EQ(divera.requests().size(), static_cast<size_t>(kCalls + 1));
  // The loop's calls reuse their connection; the waited-for call has one of its own.
  EXPECT_EQ(divera.connections(), 2u);
}

// Pins that start() itself writes the request when a connection is idle. If it only queued the
// request for the loop, work that follows in the same turn would delay it.
TEST_F(ClientTest, ACallOnAnEventLoopIsOnTheWireBeforeItsLoopTurnEnds) {
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}"});
  Answers answers;
  LoopThread loop;
  loop.run([&] { client.start({}, settings, pull("1"), answers.take()); });
  // Completes one call first, so that a connected, idle connection is there for the second.
  ASSERT_TRUE(answers.waitFor(1, 10s));
  bool seenMeanwhile = false;
  loop.run([&] {
    client.start({}, settings, pull("2"), answers.take());
    // The loop gets no further turn while this runs: over the connection kept from the
    // first call, the request must have gone out already.
    seenMeanwhile = divera.waitForRequests(2, 5s);
  });
  EXPECT_TRUE(seenMeanwhile);
  ASSERT_TRUE(answers.waitFor(2, 10s));
  for (const Result& result : answers.results()) EXPECT_TRUE(result.ok()) << result.error->text();
  // A single connection confirms that the second request did use the one kept from the first.
  EXPECT_EQ(divera.connections(), 1u);
}

TEST_F(ClientTest, ACallOnAnEventLoopEndsAtOnceWhenItsStopFires) {
  settings.TimeoutS = 60;
  divera.on("GET", "/api/v2/pull/all", fakes::Reply{.body = "{}", .delay = 30s});
  // One stop fires on the test's thread and one on the loop's own. A stop callback runs on the
  // thread that requests the stop, so the client has to handle both.
  std::stop_source fromElsewhere;
  std::stop_source fromTheLoop;  // as a connection whose sender left fires it
  Answers answers;
  LoopThread loop;
  loop.run([&] {
    client.start(fromElsewhere.get_token(), settings, pull("1"), answers.take());
    client.start(fromTheLoop.get_token(), settings, pull("2"), answers.take());
  });
  // Makes sure both calls are waiting for replies, which are 30 seconds away.
  ASSERT_TRUE(divera.waitForRequests(2, 10s));

  fromElsewhere.request_stop();
  ASSERT_TRUE(answers.waitFor(1, 800ms));
  loop.run([&] { fromTheLoop.request_stop(); });
  ASSERT_TRUE(answers.waitFor(2, 800ms));
  for (const Result& result : answers.results()) {
    expectNoReply(result);
    EXPECT_EQ(result.error->kind(), base::ErrorKind::Cancelled) << result.error->text();
    EXPECT_TRUE(result.requestSent);
  }
  // Even the stop fired from the test's thread must be answered on the loop's thread.
  for (const std::thread::id thread : answers.threads()) EXPECT_EQ(thread, loop.id());
}

TEST_F(ClientTest, CallsOnAnEventLoopEndAsCancelledWhenTheLoopStops) {
  divera.on("GET", "/api/v2/pull/all", [](const fakes::RecordedRequest& request) {
    // Only the call tagged "again" is answered at once; the others would stay open far beyond the
    // test's bounds.
    return fakes::Reply{.body = "{}", .delay = request.query.at("ucr").front() == "again" ? 0s : 30s};
  });
  Answers cancelled;
  Answers again;
  LoopThread loop;
  loop.run([&] {
    // This callback runs while the loop is being wound up, and starts a new call from there to
    // show that it falls back to the client's own thread.
    client.start({}, settings, pull(), [&, done = cancelled.take()](Result result) mutable {
      done(std::move(result));
      // Once the loop has stopped, a call started now goes out on the client's own thread.
      client.start({}, settings, pull("again"), again.take());
    });
  });
  // The first call must be on the wire before the loop stops, so that one cancelled call was sent
  // and the other was not.
  ASSERT_TRUE(divera.waitForRequests(1, 10s));

  const auto stopping = Clock::now();
  // The only open connection is taken by the first call, so this one needs a new connection, which
  // cannot be finished before the loop stops in the same turn.
  loop.run([&] {
    // Started, but the loop stops before its request can go out.
    client.start({}, settings, pull("never"), cancelled.take());
    // The handler that calls this still runs to its end, so run() gets its signal and returns.
    loop.io().stop();
  });
  // Joins the loop's thread, so the answers can be read below without waiting.
  loop.stop();
  EXPECT_LT(Clock::now() - stopping, 5s);
  const std::vector<Result> results = cancelled.results();
  ASSERT_EQ(results.size(), 2u);  // all answered by the time the loop's thread ends
  for (const Result& result : results) {
    expectNoReply(result);
    EXPECT_EQ(result.error->kind(), base::ErrorKind::Cancelled) << result.error->text();
  }
  // Answers arrive in the order the calls were started: the first had reached the server, the
  // second had not.
  EXPECT_TRUE(results[0].requestSent);
  EXPECT_FALSE(results[1].requestSent);
  for (const std::thread::id thread : cancelled.threads()) EXPECT_EQ(thread, loop.id());

  // Arrives from another thread and after the loop has ended, so unlike the cancelled ones it
  // needs a wait.
  ASSERT_TRUE(again.waitFor(1, 10s));
  EXPECT_TRUE(again.results().front().ok());
  EXPECT_NE(again.threads().front(), loop.id());
  const std::vector<fakes::RecordedRequest> requests = divera.requests();
  // The first pull and "again" are all that the fake saw; the call tagged "never" left no trace.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].query.at("ucr").front(), "again");
}

}  // namespace
}  // namespace kestrune::divera
