#include "http/connection.h"

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include "http/head.h"
#include "http/wire.h"

namespace kestrune::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

using limits::kReadChunk;

std::string formatAddress(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about "[" + std::string.
  std::string text;
  if (address.is_v6()) text += '[';
  text += address.to_string();
  if (address.is_v6()) text += ']';
  text += ':';
  text += std::to_string(endpoint.port());
  return text;
}

// The reply to a request whose handler failed: the client learns that its request
// failed and the server goes on. Nothing is known about the state left behind, so the
// connection ends.
Response internalError() {
  Response response = Response::plainText(500, "Internal Server Error");
  response.headers.set("Connection", "close");
  return response;
}

// The reply to a request whose work finds every worker busy and the queue full.
Response busy() {
  Response response = Response::plainText(503, "Service Unavailable: server busy");
  response.headers.set("Retry-After", std::to_string(limits::kBusyRetryAfter.count()));
  return response;
}

}  // namespace

Connection::Connection(Transport transport, ServerContext& context)
    : transport_(std::move(transport)),
      pool_(asio::use_service<ExchangePool>(transport_.socket().get_executor().context())),
      timer_(transport_.socket().get_executor()),
      context_(context),
      connections_(context.connections),
      budget_(context.headerBudget) {}

Connection::~Connection() {
  if (budgeted_ > 0) budget_.give(budgeted_);
  connections_.remove(this);
}

void Connection::start() {
  // Joined only now that a shared_ptr owns it: a shutdown on another thread may take
  // its ownership from the set at any moment.
  connections_.add(this);
  Transport::Socket& socket = transport_.socket();
  ErrorCode ignored;
  if (const tcp::endpoint remote = socket.remote_endpoint(ignored); !ignored) {
    remoteAddress_ = formatAddress(remote);
  }
  // Reads happen when the socket is known to be readable and must not wait there.
  socket.non_blocking(true, ignored);
  asio::dispatch(socket.get_executor(), [self = shared_from_this()] { self->begin(); });
}

void Connection::begin() {
  if (!transport_.tls()) return awaitRequest();
  // A client that connects and sends nothing gets no longer than for a request's header.
  // Failed handshakes are the daily noise of scanners: the connection just ends.
  setDeadline(SteadyClock::now() + context_.options.readHeaderTimeout);
  transport_.asyncHandshake([self = shared_from_this()](ErrorCode ec) {
    if (ec) return self->close();
    self->awaitRequest();
  });
}

void Connection::endIfIdle() {
  asio::post(transport_.socket().get_executor(), [self = shared_from_this()] {
    if (self->idle()) self->close();
  });
}

bool Connection::idle() const {
  // Bytes of a request sit in the buffer until its header is complete.
  return awaitingRequest_ && !(exchange_ && (exchange_->buffer.size() > 0 ||
                                             (exchange_->parser && exchange_->parser->got_some())));
}

// ---- Reading

void Connection::receive(OnBytes next) {
  onBytes_ = next;
  if (!readable_) return armWait();
  // Posted rather than called, so that a long head or body read in many pieces
  // does not pile up on the stack.
  asio::post(transport_.socket().get_executor(), [self = shared_from_this()] { self->onReadable(); });
}

void Connection::armWait() {
  if (std::exchange(waiting_, true)) return;
  transport_.socket().async_wait(tcp::socket::wait_read,
                                 [self = shared_from_this()](ErrorCode ec) { self->onWaited(ec); });
}

void Connection::onWaited(ErrorCode ec) {
  waiting_ = false;
  // Cancelled only by the socket's closing; other failures show in the read.
  if (ec == asio::error::operation_aborted) return;
  readable_ = true;
  onReadable();
}

void Connection::onReadable() {
  if (onBytes_) return readNow(std::exchange(onBytes_, nullptr));
  // Bytes or an end arriving while deferred work runs: the client may have left.
  if (watching_) readNow(&Connection::onPeerBytes);
}

void Connection::readNow(OnBytes next) {
  beast::flat_buffer& buffer = exchange().buffer;
  const size_t want = std::min(kReadChunk, buffer.max_size() - buffer.size());
  ErrorCode ec = bhttp::error::buffer_overflow;
  size_t size = 0;
  if (want > 0 && growBuffer(buffer.size() + want)) {
    ec = {};
    size = transport_.readSome(buffer.prepare(want), ec);
    buffer.commit(size);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    readable_ = false;
    onBytes_ = next;
    // A wake-up with nothing to read leaves a connection without a request as it was:
    // holding no storage while it waits.
    if (next == &Connection::onDrained || idle()) releaseExchange();
    return armWait();
  }
  if (!ec && size < want && transport_.shortReadDrains()) {
    // The socket is empty for now; whoever wants what comes next waits for it.
    readable_ = false;
  }
  (this->*next)(ec);
}

bool Connection::growBuffer(size_t needed) {
  beast::flat_buffer& buffer = exchange_->buffer;
  if (needed <= buffer.capacity()) return true;
  if (needed > buffer.max_size()) return false;
  const size_t next = std::min(buffer.max_size(), std::max(2 * buffer.size(), needed));
  // Beyond its allowance a connection draws on what all of them share.
  const size_t over = overAllowance(next);
  if (over > budgeted_) {
    if (!budget_.take(over - budgeted_)) return false;
    budgeted_ = over;
  }
  buffer.reserve(next);
  return true;
}

void Connection::settleBudget() {
  const size_t over = overAllowance(exchange_ ? exchange_->buffer.capacity() : 0);
  if (over < budgeted_) budget_.give(std::exchange(budgeted_, over) - over);
}

size_t Connection::overAllowance(size_t capacity) const {
  const size_t held = capacity + headParsed_;
  return held > limits::kHeaderAllowance ? held - limits::kHeaderAllowance : 0;
}

Exchange& Connection::exchange() {
  if (!exchange_) exchange_ = pool_.take(context_.options.headerLimit + kReadChunk);
  return *exchange_;
}

void Connection::releaseExchange() {
  if (!exchange_) return;
  pool_.give(std::move(exchange_));
  headParsed_ = 0;
  settleBudget();
}

// ---- The request

void Connection::awaitRequest() {
  awaitingRequest_ = true;
  // A shutdown lets the request just answered be the last one.
  if (context_.draining) return closeGracefully();
  if (exchange_ && exchange_->buffer.size() > 0) {
    // The client sent its next request early.
    exchange_->requestStart = SteadyClock::now();
    return readHeader();
  }
  // An idle connection holds no buffer and nothing of its last request: thousands of
  // them wait at a time.
  releaseExchange();
  // The header's time-outs start with the first byte of the next request, so a
  // kept-alive connection may wait the whole idle time.
  setDeadline(SteadyClock::now() + context_.options.idleTimeout);
  receive(&Connection::onFirstBytes);
}

void Connection::onFirstBytes(ErrorCode ec) {
  if (ec) return close();
  exchange_->requestStart = SteadyClock::now();
  readHeader();
}

void Connection::readHeader() {
  Exchange& x = *exchange_;
  RequestParser& parser = x.newParser();
  parser.header_limit(static_cast<std::uint32_t>(context_.options.headerLimit));
  // The body type enforces the cap itself, keeping the head of a longer body.
  parser.body_limit(boost::none);
  parser.get().body().cap = context_.options.bodyLimit;
  x.scan = LineScan{};
  headParsed_ = 0;
  setDeadline(x.requestStart + context_.options.readHeaderTimeout);
  parseHeader();
}

void Connection::parseHeader() {
  Exchange& x = *exchange_;
  beast::flat_buffer& buffer = x.buffer;
  if (buffer.size() > 0) {
    const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (headLineTooLong(buffered, x.scan, context_.options.headerLineLimit)) {
      return refuse(431, "header line too long");
    }
    // The parser takes the lines it has parsed; the fields it keeps count as part of
    // the head's memory until the head is complete.
    ErrorCode ec;
    const size_t used = x.parser->put(buffer.data(), ec);
    buffer.consume(used);
    if (ec != bhttp::error::need_more) {
      headParsed_ = 0;
      // A large head's buffer goes back before the handler runs, however long it takes.
      if (buffer.capacity() > limits::kHeaderAllowance) buffer.shrink_to_fit();
      settleBudget();
      return onHeader(ec);
    }
    headParsed_ += used;
    x.scan.scanned -= used;
    x.scan.lineStart -= used;
  }
  receive(&Connection::onHeaderBytes);
}

void Connection::onHeaderBytes(ErrorCode ec) {
  if (ec) return onHeader(ec);
  parseHeader();
}

void Connection::onHeader(ErrorCode ec) {
  Exchange& x = *exchange_;
  awaitingRequest_ = false;
  x.http10 = false;
  x.head = false;
  if (ec) {
    const int status = parseErrorStatus(ec);
    return status == 0 ? close() : refuse(status);
  }
  Head head = checkHead(*x.parser);
  x.http10 = head.http10;
  x.keepAlive = head.keepAlive;
  x.writeDeadline = SteadyClock::now() + context_.options.writeTimeout;
  x.request = std::move(head.request);
  x.head = x.request.method == "HEAD";
  x.request.remoteAddress = remoteAddress_;
  x.request.tls = transport_.tls();
  x.request.writeDeadline = x.writeDeadline;
  if (head.refusal != 0) return refuse(head.refusal, head.detail);
  if (head.serverOptions) {
    if (!x.parser->is_done()) x.keepAlive = false;
    x.parser.reset();
    return writeReply(Response{});
  }
  if (x.parser->is_done()) return dispatch(false);
  readBody(head.expectContinue);
}

void Connection::readBody(bool sendContinue) {
  setDeadline(exchange_->requestStart + context_.options.readTimeout);
  if (!sendContinue) return feedBody();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  transport_.asyncWrite(asio::buffer(kContinue), [self = shared_from_this()](ErrorCode ec, size_t) {
    if (ec) return self->close();
    self->feedBody();
  });
}

void Connection::feedBody() {
  RequestParser& parser = *exchange_->parser;
  beast::flat_buffer& buffer = exchange_->buffer;
  while (!parser.is_done() && buffer.size() > 0) {
    const std::string_view buffered(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (parser.chunked() && lastChunkCut(buffered)) break;
    ErrorCode ec;
    const size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && ec != bhttp::error::need_more) return onBody(ec);
    if (ec || used == 0) break;
  }
  if (parser.is_done()) return onBody({});
  receive(&Connection::onBodyBytes);
}

void Connection::onBodyBytes(ErrorCode ec) {
  if (ec == asio::error::eof) return onBody(bhttp::error::partial_message);
  if (ec) return onBody(ec);
  feedBody();
}

void Connection::onBody(ErrorCode ec) {
  if (ec == bhttp::error::body_limit) return dispatch(true);
  if (ec) return parseErrorStatus(ec) == 0 ? close() : refuse(400);
  dispatch(false);
}

// Holds the connection until the deferred reply comes, then writes it on the
// connection's thread; exactly one reply comes from each. Work that drops it without
// an answer answers with the fallback, so that no client waits for a reply that
// cannot come.
class Connection::Deliver {
 public:
  Deliver(std::shared_ptr<Connection> connection, Response (*fallback)())
      : connection_(std::move(connection)), fallback_(fallback) {
    connection_->context_.owed.add();
  }
  Deliver(Deliver&&) = default;
  Deliver& operator=(Deliver&&) = delete;
  ~Deliver() {
    if (connection_) (*this)(fallback_());
  }

  void operator()(Response response) {
    std::shared_ptr<Connection> connection = std::move(connection_);
    OwedReplies& owed = connection->context_.owed;
    const auto executor = connection->transport_.socket().get_executor();
    // Written at once when the work ends on the connection's own thread, as a Divera
    // call started there does. From another thread the event loop holds the connection
    // from here on, so that this thread never ends it once the reply is settled and the
    // server may go.
    asio::dispatch(executor, [connection = std::move(connection), response = std::move(response)]() mutable {
      connection->onReply(std::move(response));
    });
    owed.settle();
  }

 private:
  std::shared_ptr<Connection> connection_;  // null once used or moved from
  Response (*fallback_)();
};

void Connection::dispatch(bool truncated) {
  Exchange& x = *exchange_;
  // No deadline while the handler runs: a late reply is dropped when it comes, and
  // the handler finishes its work either way.
  setDeadline(SteadyClock::time_point::max());
  x.request.body = std::move(x.parser->get().body().data);
  x.request.bodyTruncated = truncated;
  x.parser.reset();
  // The unread rest of a long body is still on the wire; this connection cannot
  // carry another request.
  if (truncated) x.keepAlive = false;
  x.cancel = std::stop_source();
  x.request.stop = x.cancel.get_token();
  Reply reply = callHandler();
  if (reply.ready()) return writeReply(std::move(reply.response()));
  // Bytes after the body are the next request; a truncated body is the client
  // still sending. Either way there is nothing to learn from reading further.
  defer(std::move(reply), !truncated && x.buffer.size() == 0);
}

Reply Connection::callHandler() {
  try {
    return context_.handler(exchange_->request);
  } catch (...) {
    return internalError();
  }
}

void Connection::defer(Reply reply, bool watch) {
  Exchange& x = *exchange_;
  // A server shutdown cancels deferred work as a vanished client does.
  x.cancelOnStop.emplace(context_.shutdown.get_token(), CancelOnStop{x.cancel});
  watching_ = watch;
  if (!reply.blocks()) {
    Deliver deliver(shared_from_this(), &internalError);
    try {
      std::move(reply).start(std::move(deliver));
    } catch (...) {
      // A Deliver not yet moved into the work answers as it goes.
    }
    // Watched only now, so that the work's first step (a Divera request on the wire)
    // does not wait for it; a client gone meanwhile is seen all the same. Work that
    // has answered already is watched no more.
    if (watching_) watchPeer();
    return;
  }
  if (watch) watchPeer();
  // Work refused by a full pool never starts, and neither does work that waited so
  // long that its reply could not be written any more: it might act for a client
  // that never learns of it.
  context_.workers.submit([reply = std::move(reply), deliver = Deliver(shared_from_this(), &busy),
                           deadline = x.writeDeadline]() mutable {
    if (SteadyClock::now() >= deadline) return;
    Response response;
    try {
      response = std::move(reply).run();
    } catch (...) {
      response = internalError();
    }
    // The work's own state goes before the reply is written.
    reply = Reply(Response{});
    deliver(std::move(response));
  });
}

void Connection::watchPeer() {
  if (readable_) return readNow(&Connection::onPeerBytes);
  armWait();
}

void Connection::onPeerBytes(ErrorCode ec) {
  if (!watching_) return;
  watching_ = false;
  // Bytes are a pipelined request, kept for later: the client is evidently still there.
  if (!ec) return;
  // The client closed or reset the connection while its request is handled.
  exchange_->keepAlive = false;
  exchange_->cancel.request_stop();
}

void Connection::onReply(Response response) {
  exchange_->cancelOnStop.reset();
  watching_ = false;
  if (onBytes_ == &Connection::onPeerBytes) onBytes_ = nullptr;
  writeReply(std::move(response));
}

void Connection::writeReply(Response response) {
  Exchange& x = *exchange_;
  // Past the write deadline the reply may not be written at all.
  if (SteadyClock::now() >= x.writeDeadline) return close();
  if (response.status < 200 || response.status > 999) {
    response = Response::plainText(500, "Internal Server Error");
    response.headers.set("Connection", "close");
  }
  x.closeAfterReply = !x.keepAlive || context_.draining || context_.shutdown.stop_requested() ||
                      hasToken(response.headers.get("Connection"), "close");
  const bool withBody = bodyAllowed(response.status);
  const Framing framing{x.http10, x.closeAfterReply,
                        withBody ? std::optional(response.body.size()) : std::nullopt};
  x.replyHead.clear();
  appendHead(x.replyHead, response, framing, std::chrono::system_clock::now());
  x.replyBody = withBody && !x.head ? std::move(response.body) : std::string();
  setDeadline(x.writeDeadline);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(x.replyHead), asio::buffer(x.replyBody)};
  transport_.asyncWrite(buffers, [self = shared_from_this()](ErrorCode ec, size_t) { self->onWritten(ec); });
}

void Connection::onWritten(ErrorCode ec) {
  if (ec) return close();
  Exchange& x = *exchange_;
  // The body is the handler's; what a connection keeps for its next request is its own.
  std::string().swap(x.replyBody);
  if (x.closeAfterReply) return closeGracefully();
  awaitRequest();
}

void Connection::refuse(int status, std::string_view detail) {
  Exchange& x = *exchange_;
  // Replies the server gives on its own end the connection: what follows on the
  // wire cannot be trusted to be a request.
  x.keepAlive = false;
  x.head = false;
  x.parser.reset();
  x.writeDeadline = SteadyClock::now() + context_.options.writeTimeout;
  Response response;
  response.status = status;
  response.headers.set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::to_string(status) + " " + std::string(statusText(status));
  if (!detail.empty()) response.body.append(": ").append(detail);
  writeReply(std::move(response));
}

void Connection::closeGracefully() {
  // Closing with unread input would make the kernel send a reset, which may destroy
  // the reply before the client reads it. So the sending side ends first and what
  // the client still sends is read and dropped for a short while.
  awaitingRequest_ = false;
  releaseExchange();
  setDeadline(SteadyClock::now() + limits::kCloseLinger);
  if (transport_.tls()) {
    // TLS ends with close_notify, and waiting for the client's reads what it still sends.
    return transport_.asyncShutdown([self = shared_from_this()](ErrorCode) { self->close(); });
  }
  ErrorCode ignored;
  transport_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  receive(&Connection::onDrained);
}

void Connection::onDrained(ErrorCode ec) {
  exchange_->buffer.clear();
  if (ec) return close();
  receive(&Connection::onDrained);
}

void Connection::close() {
  deadline_ = SteadyClock::time_point::max();
  timer_.cancel();
  ErrorCode ignored;
  transport_.socket().close(ignored);
}

void Connection::setDeadline(SteadyClock::time_point deadline) {
  deadline_ = deadline;
  if (deadline == SteadyClock::time_point::max()) return;
  // A pending wait that ends first looks at the deadline then in force.
  if (timerExpiry_ && *timerExpiry_ <= deadline) return;
  waitForDeadline(deadline);
}

void Connection::waitForDeadline(SteadyClock::time_point expiry) {
  // Setting the expiry ends a pending wait with operation_aborted; its handler does nothing.
  timer_.expires_at(expiry);
  timerExpiry_ = expiry;
  timer_.async_wait([self = shared_from_this()](ErrorCode ec) { self->onTimer(ec); });
}

void Connection::onTimer(ErrorCode ec) {
  if (ec == asio::error::operation_aborted) return;
  timerExpiry_.reset();
  if (deadline_ == SteadyClock::time_point::max()) return;
  if (SteadyClock::now() < deadline_) return waitForDeadline(deadline_);
  // Closing fails the pending read or write, whose handler ends the connection.
  ErrorCode ignored;
  transport_.socket().close(ignored);
}

}  // namespace kestrune::http
