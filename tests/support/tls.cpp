/*
 * Makes certificates with the openssl tool and speaks TLS to a server on loopback. Handshake,
 * write and read each start an asynchronous operation and hand its flag to finish(), which runs
 * the loop until the operation ends. Received bytes gather in buffer_, from which replies are
 * parsed.
 */
#include "support/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "support/process.h"

namespace kestrune::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::chrono::seconds kLimit{10};

}  // namespace

CertificateFiles makeCertificate(const std::filesystem::path& dir, const std::string& name) {
  CertificateFiles files{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  Process openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1",
                   "-keyout", files.key, "-out", files.cert});
  EXPECT_TRUE(openssl.started());
  EXPECT_EQ(openssl.wait(std::chrono::seconds(30)), 0) << openssl.err();
  return files;
}

TLSClient::TLSClient(uint16_t port, const std::string& caFile)
    : context_(ssl::context::tls_client), stream_(io_, context_) {
  ErrorCode ec;
  context_.load_verify_file(caFile, ec);
  if (ec) {
    error_ = "load " + caFile + ": " + ec.message();
    return;
  }
  stream_.set_verify_mode(ssl::verify_peer);
  stream_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) {
    error_ = "connect: " + ec.message();
    return;
  }
  bool done = false;
  stream_.async_handshake(ssl::stream_base::client, [&](const ErrorCode& failed) {
    ec = failed;
    done = true;
  });
  finish(done);
  if (ec) {
    error_ = "handshake: " + ec.message();
    return;
  }
  connected_ = true;
}

// The handlers write to their callers' locals, so none may outlive this call: on time-out, closing
// the socket aborts the operation and the second run() delivers its handler. restart() is needed
// since a loop that ran out of work stays stopped.
void TLSClient::finish(const bool& done) {
  io_.restart();
  io_.run_for(kLimit);
  if (done) return;
  ErrorCode ignored;
  stream_.next_layer().close(ignored);
  io_.restart();
  io_.run();
}

std::string TLSClient::peerName() {
  // get1 takes a reference that X509_free must give back, but only after the name has been copied
  // out.
  X509* cert = SSL_get1_peer_certificate(stream_.native_handle());
  if (cert == nullptr) return "";
  std::array<char, 256> name{};
  const int size = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name.data(),
                                             static_cast<int>(name.size()));
  X509_free(cert);
  return size > 0 ? std::string(name.data(), static_cast<size_t>(size)) : "";
}

bool TLSClient::send(std::string_view bytes) {
  bool done = false;
  ErrorCode ec;
  asio::async_write(stream_, asio::buffer(bytes), [&](const ErrorCode& failed, size_t) {
    ec = failed;
    done = true;
  });
  finish(done);
  return !ec;
}

ErrorCode TLSClient::fill() {
  std::array<char, 16384> chunk;
  bool done = false;
  ErrorCode ec;
  size_t got = 0;
  stream_.async_read_some(asio::buffer(chunk), [&](const ErrorCode& failed, size_t size) {
    ec = failed;
    got = size;
    done = true;
  });
  finish(done);
  buffer_.append(chunk.data(), got);
  return ec;
}

std::optional<Reply> TLSClient::readReply(bool headRequest) {
  // Qualified, as the plain name would find this member function instead; the callback says
  // whether another read succeeded.
  return testing::readReply(buffer_, headRequest, [this] { return !fill(); });
}

bool TLSClient::closedCleanly() {
  ErrorCode ec;
  while (!(ec = fill())) buffer_.clear();
  // A close_notify reads as eof; a bare TCP close gives stream_truncated and a time-out
  // operation_aborted, so both yield false.
  return ec == asio::error::eof;
}

}  // namespace kestrune::testing
