// TLS for tests: self-signed certificates made by the openssl tool in a test's own
// directory, and a client over loopback that trusts exactly one certificate, with
// every wait bounded so that a broken server fails a test instead of hanging it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/loopback.h"

namespace kestrune::testing {

struct CertificateFiles {
  std::string cert;  // PEM certificate, its own issuer
  std::string key;   // PEM private key, unencrypted
};

// Writes a new self-signed certificate for 127.0.0.1 with the common name `name`, and its
// key, as `name`.crt and `name`.key into `dir`; a failure fails the test.
CertificateFiles makeCertificate(const std::filesystem::path& dir, const std::string& name);

class TLSClient {
 public:
  // Connects to 127.0.0.1:port and completes a handshake, trusting only the certificate
  // in `caFile` (for 127.0.0.1); check connected().
  TLSClient(uint16_t port, const std::string& caFile);
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool connected() const { return connected_; }
  // Why the connection or its handshake failed.
  const std::string& error() const { return error_; }
  // The common name of the certificate the server presented.
  std::string peerName();

  // Sends all bytes in one TLS write; false when the connection refuses them.
  bool send(std::string_view bytes);
  // Reads one reply (its body by Content-Length unless `headRequest`); nullopt when the
  // connection ends or nothing complete arrives in time.
  std::optional<Reply> readReply(bool headRequest = false);
  // Whether the server ends the connection in time with TLS's close_notify rather than
  // a bare TCP close; drops what arrives before.
  bool closedCleanly();

 private:
  // Runs the started operation until it completes or the time limit closes the socket.
  void finish(const bool& done);
  // Reads what comes next into buffer_; the read's error, if any.
  boost::system::error_code fill();

  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string buffer_;
  std::string error_;
  bool connected_ = false;
};

}  // namespace kestrune::testing
