/*
 * Answers HTTP/1.1 requests on a loopback port with replies chosen by method and path. The accept
 * loop gives each connection a thread, which reads a request, records it, looks up its rule and
 * streams the reply, until one side ends the connection. mu_ guards the rules, the recorded
 * requests, the counters and the list of open sockets; changed_ wakes both those waiting for
 * requests and the pauses inside replies. Shutting down depends on order: first the stop flag,
 * then the accept thread, then the connections.
 */
#include "support/fake_divera.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <cctype>

namespace kestrune::fakes {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kMaxRequestBody = 64 * 1024 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower() is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Splits the target by hand for the path, so a path is recorded even when the URL parser rejects
// the target; the query fields then stay empty. "/a?x=1&x=2" gives path "/a", rawQuery "x=1&x=2"
// and query["x"] = {"1", "2"}.
RecordedRequest record(const http::request<http::string_body>& req) {
  RecordedRequest rec;
  rec.method = req.method_string();
  const std::string_view target = req.target();
  rec.path = target.substr(0, target.find('?'));
  if (const auto url = boost::urls::parse_origin_form(target)) {
    rec.rawQuery = url->encoded_query();
    if (url->has_query()) {
      for (const auto& param : url->params()) rec.query[param.key].push_back(param.value);
    }
  }
  for (const auto& field : req) rec.headers[lower(field.name_string())] = field.value();
  rec.body = req.body();
  return rec;
}

Reply noRule(const RecordedRequest& request) {
  Reply reply;
  reply.status = 404;
  reply.contentType = "text/plain";
  reply.body = "no rule for " + request.method + " " + request.path;
  return reply;
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

struct FakeDivera::Listener {
  // Declared before the acceptor, which is built on it and must be destroyed first. Nothing runs
  // this context, as all calls on the sockets are blocking ones.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

FakeDivera::FakeDivera() : listener_(std::make_unique<Listener>()) {
  port_ = listener_->acceptor.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeDivera::~FakeDivera() {
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // shutdown() wakes a thread blocked in accept() or read(); close() alone would not.
  ::shutdown(listener_->acceptor.native_handle(), SHUT_RDWR);
  // Once this thread has ended, no connection can be added, so the lists read below are complete.
  acceptThread_.join();
  {
    std::lock_guard guard(mu_);
    for (const int fd : openSockets_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connectionThreads_);
  }
  // Joined without holding mu_, because serve() locks it on its way out.
  for (std::thread& thread : threads) thread.join();
}

std::string FakeDivera::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeDivera::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path),
     [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeDivera::on(std::string method, std::string path, Responder responder) {
  std::lock_guard guard(mu_);
  rules_[{std::move(method), std::move(path)}] = std::move(responder);
}

std::vector<RecordedRequest> FakeDivera::requests() const {
  std::lock_guard guard(mu_);
  return requests_;
}

std::size_t FakeDivera::maxConcurrent() const {
  std::lock_guard guard(mu_);
  return maxActive_;
}

std::size_t FakeDivera::connections() const {
  std::lock_guard guard(mu_);
  return accepted_;
}

bool FakeDivera::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

// Every recorded request also notifies changed_; the predicate sends such a wake-up back to
// waiting for the rest of the time.
bool FakeDivera::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mu_);
  return !changed_.wait_for(lock, duration, [&] { return stopping_; });
}

void FakeDivera::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = listener_->acceptor.accept(ec);
    std::lock_guard guard(mu_);
    // Tested before the error, since the destructor's shutdown makes accept() fail: that failure
    // must end the loop, while others just lead to the next attempt.
    if (stopping_) return;
    if (ec) continue;
    const int fd = socket.release(ec);
    if (ec) continue;
    ++accepted_;
    // Listed under the same lock that checked stopping_, so the destructor finds every connection
    // that has a thread.
    openSockets_.push_back(fd);
    connectionThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

Reply FakeDivera::answer(const RecordedRequest& request) {
  Responder responder;
  {
    std::lock_guard guard(mu_);
    const auto it = rules_.find({request.method, request.path});
    if (it != rules_.end()) responder = it->second;
  }
  // Runs a copy of the rule outside the lock, so a slow responder holds up no other connection,
  // and one may call on() or requests() without a deadlock.
  return responder ? responder(request) : noRule(request);
}

void FakeDivera::serve(int fd) {
  // Takes over the descriptor and closes it when serve() returns.
  tcp::socket socket(listener_->io, tcp::v4(), fd);
  // Outlives the single request: bytes read past its end belong to the next one on this
  // connection.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  // The head and the body go out in writes of their own: without this, the second
  // waits for the client's delayed acknowledgement, 40 ms on Linux.
  socket.set_option(tcp::no_delay(true), ec);
  for (bool open = true; open;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    http::read_header(socket, buffer, parser, ec);
    if (ec) break;
    // A client sending this header may hold its body back until it sees the interim reply.
    if (lower(parser.get()[http::field::expect]) == "100-continue") {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const http::request<http::string_body>& req = parser.get();
    RecordedRequest rec = record(req);
    {
      std::lock_guard guard(mu_);
      requests_.push_back(rec);
      // Counted before the delay and until the body is sent, so two requests overlapping only in
      // their delays still give a maximum of 2.
      maxActive_ = std::max(maxActive_, ++active_);
    }
    changed_.notify_all();

    const Reply reply = answer(rec);
    // False when the server is stopping; the request then gets no reply and the loop ends.
    open = pause(reply.delay);
    if (open) {
      // The announced length, which closeAfter does not lower. A 10-byte body with padTo 100 and
      // closeAfter 40 announces 100 bytes, sends the 10 and 30 "x", then closes.
      const std::size_t total = std::max(reply.body.size(), reply.padTo);
      http::response<http::empty_body> res(static_cast<http::status>(reply.status), 11);
      if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.content_length(total);
      res.keep_alive(req.keep_alive() && !reply.closeAfter);
      http::response_serializer<http::empty_body> head(res);
      http::write_header(socket, head, ec);

      // A reply to HEAD keeps its Content-Length but sends no body.
      const std::size_t send =
          req.method() == http::verb::head ? 0 : std::min(total, reply.closeAfter.value_or(total));
      std::string chunk;
      for (std::size_t sent = 0; !ec && sent < send;) {
        const std::size_t n = std::min(kChunk, send - sent);
        // Fills the chunk with "x" and lays what is left of the body over its front. A 100-byte
        // body padded to 70000 goes out as 65536 bytes, the first 100 from the body, then 4464 of
        // padding.
        chunk.assign(n, 'x');
        if (sent < reply.body.size()) {
          const std::size_t fromBody = std::min(n, reply.body.size() - sent);
          chunk.replace(0, fromBody, reply.body, sent, fromBody);
        }
        asio::write(socket, asio::buffer(chunk), ec);
        sent += n;
      }
      if (reply.closeAfter) pause(reply.stallBeforeClose);
      open = !ec && res.keep_alive();
    }
    {
      std::lock_guard guard(mu_);
      --active_;
    }
  }
  std::lock_guard guard(mu_);
  // Deregister before the socket closes, so that a stopping server never shuts down a reused descriptor.
  std::erase(openSockets_, fd);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace kestrune::fakes
