/*
 * Runs an HTTP server on a thread of its own and talks to it over plain sockets. The client
 * collects received bytes in a buffer, from which replies are cut one at a time, so bytes beyond
 * one reply remain for the next read. Time limits become one deadline per call, shared by all the
 * reads it needs.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrune::testing {
namespace {

int remainingMillis(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Never negative, because poll() takes a negative time-out as waiting forever; a deadline 5 ms
  // past gives 0, a mere check.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

RunningServer::RunningServer(http::Handler handler, http::Options options,
                             const std::function<base::Status(http::Server&)>& setup)
    : server_(std::move(handler), options) {
  base::Status ready = setup ? setup(server_) : base::Status();
  if (ready) ready = server_.listen("127.0.0.1:0");
  if (!ready) {
    // Ends the same way as a finished serve(): stop() returns this error and waitServed() does not
    // wait.
    served_ = ready;
    ended_.set_value();
    return;
  }
  thread_ = std::thread([this] {
    // Stored before the promise is set and read only after join(), so served_ needs no lock.
    served_ = server_.serve();
    ended_.set_value();
  });
}

RunningServer::~RunningServer() {
  stop();
}

base::Status RunningServer::stop() {
  server_.stop();
  // The destructor calls stop() again after an explicit one; the thread can be joined only once.
  if (thread_.joinable()) thread_.join();
  return served_.value_or(base::Status());
}

bool RunningServer::waitServed(std::chrono::milliseconds limit) {
  return endedFuture_.wait_for(limit) == std::future_status::ready;
}

LoopbackClient::LoopbackClient(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // close() resets fd_ to -1, which is how connected() learns of the failure.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) close();
}

LoopbackClient::~LoopbackClient() {
  close();
}

bool LoopbackClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns writing to a closed connection into an error; otherwise SIGPIPE could end
    // the test process.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool LoopbackClient::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  if (::poll(&entry, 1, remainingMillis(deadline)) <= 0) return false;
  char chunk[16384];
  const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::optional<Reply> readReply(std::string& buffer, bool headRequest, const std::function<bool()>& fill) {
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  Reply reply;
  // Keeps the line break of the last header line, so every line ends alike and the loop stops at
  // an empty rest. For "HTTP/1.1 200 OK", "A: b" and a blank line, end is 21 and head has 23
  // bytes: 17 for the status line, 6 for the header.
  std::string_view head(buffer.data(), end + 2);
  size_t lineEnd = head.find("\r\n");
  reply.statusLine = head.substr(0, lineEnd);
  const size_t blank = reply.statusLine.find(' ');
  if (blank == std::string::npos) return std::nullopt;
  // atoi() stops at the next space: "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(reply.statusLine.c_str() + blank + 1);
  for (head.remove_prefix(lineEnd + 2); !head.empty(); head.remove_prefix(lineEnd + 2)) {
    lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const size_t colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    reply.headers.add(line.substr(0, colon), value);
  }
  buffer.erase(0, end + 4);
  const std::string_view length = reply.headers.get("Content-Length");
  // A reply to HEAD may announce a length without sending a body, so waiting for one would use up
  // the time limit. Without Content-Length the body counts as empty and whatever follows stays in
  // the buffer.
  const size_t size = headRequest || length.empty() ? 0 : std::stoul(std::string(length));
  while (buffer.size() < size) {
    if (!fill()) return std::nullopt;
  }
  reply.body = buffer.substr(0, size);
  buffer.erase(0, size);
  return reply;
}

std::optional<Reply> LoopbackClient::readReply(bool headRequest, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Qualified because the member of the same name hides the free function.
  return testing::readReply(buffer_, headRequest, [&] { return fill(deadline); });
}

std::string LoopbackClient::readBytes(size_t size, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (buffer_.size() < size && fill(deadline)) {
  }
  std::string out = buffer_.substr(0, size);
  // Removes only what was returned, which is less than `size` after a close or time-out.
  buffer_.erase(0, out.size());
  return out;
}

bool LoopbackClient::waitClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, remainingMillis(deadline)) <= 0) return false;
    char chunk[16384];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return true;  // an orderly close or a reset
  }
  return true;
}

void LoopbackClient::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

void LoopbackClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close() harmless: the number may by then belong to another descriptor.
  fd_ = -1;
}

std::optional<Reply> fetch(uint16_t port, std::string_view request) {
  LoopbackClient client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  return client.readReply(request.starts_with("HEAD "));
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address has port 0, so the system picks one and getsockname() tells which; on failure
  // port() stays 0.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

ReservedPort::~ReservedPort() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t unusedLoopbackPort() {
  // The temporary gives up the port at the end of this statement, after its number was copied.
  return ReservedPort().port();
}

}  // namespace kestrune::testing
