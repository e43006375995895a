// The byte stream under one connection: the accepted TCP socket itself, or a TLS
// session over it. Reads never wait, so that the connection decides when to read;
// writes, the TLS handshake and the TLS close run on the socket's event loop.
// Internal to the server.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace kestrune::http {

class Transport {
 public:
  // Bound to its event loop's own executor rather than a type-erased one, which every
  // socket, timer and pending wait of an idle connection would otherwise carry a copy of.
  using Socket =
      boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;
  using ErrorCode = boost::system::error_code;

  // Plain TCP over `socket`.
  explicit Transport(Socket socket) : socket_(std::move(socket)) {}
  // TLS over `socket` with the credentials of `context`, which the session keeps alive.
  Transport(Socket socket, std::shared_ptr<boost::asio::ssl::context> context)
      : socket_(socket.get_executor()),
        tls_(std::make_unique<Session>(std::move(context), std::move(socket))) {}

  // The TCP socket underneath, for options, waits and closing.
  Socket& socket() { return tls_ ? tls_->stream.next_layer() : socket_; }
  bool tls() const { return tls_ != nullptr; }

  // Whether a read that returned fewer bytes than asked for shows that none are left:
  // so for TCP, while a TLS session may hold bytes beyond what one read returns.
  bool shortReadDrains() const { return !tls_; }

  // Reads what is there now; fails with would_block when that is nothing. The socket
  // must be in non-blocking mode. A TLS read that must answer (a key update) writes the
  // answer at once; only a client that leaves its replies unread can make that fail,
  // which breaks its session.
  size_t readSome(boost::asio::mutable_buffer buffer, ErrorCode& ec) {
    return tls_ ? tls_->stream.read_some(buffer, ec) : socket_.read_some(buffer, ec);
  }

  // Writes all of `buffers`, then calls `handler(ErrorCode, size_t)`.
  template <class Buffers, class Handler>
  void asyncWrite(const Buffers& buffers, Handler&& handler) {
    if (tls_) {
      boost::asio::async_write(tls_->stream, buffers, std::forward<Handler>(handler));
    } else {
      boost::asio::async_write(socket_, buffers, std::forward<Handler>(handler));
    }
  }

  // The server's TLS handshake, then `handler(ErrorCode)`. Only for a TLS transport.
  template <class Handler>
  void asyncHandshake(Handler&& handler) {
    tls_->stream.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }

  // Sends TLS's close_notify and reads until the client's arrives or the connection
  // ends, then `handler(ErrorCode)`. Only for a TLS transport.
  template <class Handler>
  void asyncShutdown(Handler&& handler) {
    tls_->stream.async_shutdown(std::forward<Handler>(handler));
  }

 private:
  struct Session {
    Session(std::shared_ptr<boost::asio::ssl::context> context, Socket socket)
        : context(std::move(context)), stream(std::move(socket), *this->context) {}
    std::shared_ptr<boost::asio::ssl::context> context;  // first, so that it outlives the stream
    boost::asio::ssl::stream<Socket> stream;
  };

  Socket socket_;  // unused, never opened, under TLS
  std::unique_ptr<Session> tls_;
};

}  // namespace kestrune::http
