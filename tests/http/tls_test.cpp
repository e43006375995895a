// The engine's TLS listener: requests over TLS as over TCP, plain HTTP refused,
// the handshake held to the header's deadline, unusable certificate files refused
// with their reason, and reloading the files while connections stay open.
#include "support/tls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/atomic_file.h"
#include "http/server.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scratch.h"

namespace kestrune::http {
namespace {

using namespace std::chrono_literals;
using testing::CertificateFiles;
using testing::LoopbackClient;
using testing::RunningServer;
using testing::TLSClient;

// Answers with how the request came and what it was.
Response echo(const Request& request) {
  Response response;
  response.body = std::string(request.tls ? "tls " : "plain ") + request.method + " " + request.target + " " +
                  std::to_string(request.body.size());
  return response;
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

void copyFile(const std::string& from, const std::string& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

class TLSServer : public ::testing::Test {
 protected:
  // A server speaking TLS with the "first" certificate, read from files the test may replace.
  std::unique_ptr<RunningServer> serve(Options options = {}) {
    copyFile(first.cert, certFile);
    copyFile(first.key, keyFile);
    auto running = std::make_unique<RunningServer>(
        echo, options, [&](Server& server) { return server.useTLS(certFile, keyFile); });
    EXPECT_NE(running->port(), 0);
    return running;
  }

  testing::TempDir dir;
  const CertificateFiles first = testing::makeCertificate(dir.path(), "first");
  const std::string certFile = dir.file("served.crt");
  const std::string keyFile = dir.file("served.key");
};

TEST_F(TLSServer, CarriesRequestsAsTCPDoes) {
  const auto running = serve();
  TLSClient client(running->port(), first.cert);
  ASSERT_TRUE(client.connected()) << client.error();
  EXPECT_EQ(client.peerName(), "first");

  // Two requests in two TLS records sent at once: the second waits in the session,
  // not in the socket, once the first has been read.
  ASSERT_TRUE(client.send(get("/a")));
  ASSERT_TRUE(client.send(get("/b")));
  auto reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "tls GET /a 0");
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "tls GET /b 0");

  // A body of many records, in the same write as its head.
  const std::string body(300'001, 'x');
  ASSERT_TRUE(client.send("POST /big HTTP/1.1\r\nHost: test\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body));
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "tls POST /big 300001");

  // The last reply ends the session properly, so that the client can tell it from a cut.
  ASSERT_TRUE(client.send(get("/last", "Connection: close\r\n")));
  reply = client.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->headers.get("Connection"), "close");
  EXPECT_TRUE(client.closedCleanly());
}

TEST_F(TLSServer, RefusesPlainHTTP) {
  const auto running = serve();
  LoopbackClient plain(running->port());
  ASSERT_TRUE(plain.send(get("/")));
  EXPECT_FALSE(plain.readReply());
  EXPECT_TRUE(plain.waitClosed());
}

TEST_F(TLSServer, HandshakeHasTheHeaderDeadline) {
  Options options;
  options.readHeaderTimeout = 300ms;
  const auto running = serve(options);
  const auto start = std::chrono::steady_clock::now();
  LoopbackClient silent(running->port());
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.waitClosed(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // The server is none the worse for it.
  TLSClient client(running->port(), first.cert);
  EXPECT_TRUE(client.connected()) << client.error();
}

TEST_F(TLSServer, RefusesUnusableFilesWithTheReason) {
  const CertificateFiles other = testing::makeCertificate(dir.path(), "other");
  const std::string encrypted = dir.file("encrypted.key");
  testing::Process openssl(
      {"openssl", "pkey", "-in", first.key, "-aes256", "-passout", "pass:geheim", "-out", encrypted});
  ASSERT_EQ(openssl.wait(30s), 0) << openssl.err();
  const std::string missing = dir.file("missing.pem");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"no certificate file", missing, first.key,
       "tls certificate: open " + missing + ": No such file or directory"},
      {"no key file", first.cert, missing, "tls key: open " + missing + ": No such file or directory"},
      {"a key as the certificate", first.key, first.key,
       "tls certificate " + first.key + ": holds no PEM certificate"},
      {"a certificate as the key", first.cert, first.cert,
       "tls key " + first.cert + ": holds no PEM private key"},
      {"the key of another certificate", first.cert, other.key,
       "tls key " + other.key + ": does not belong to the certificate in " + first.cert},
      {"an encrypted key", first.cert, encrypted,
       "tls key " + encrypted + ": the private key is encrypted; store it without a passphrase"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(echo);
    const base::Status used = server.useTLS(c.cert, c.key);
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().text(), c.error);
  }
}

TEST_F(TLSServer, ReloadServesNewHandshakesAndKeepsOpenConnections) {
  const auto running = serve();
  TLSClient open(running->port(), first.cert);
  ASSERT_TRUE(open.connected()) << open.error();
  ASSERT_TRUE(open.send(get("/before")));
  ASSERT_TRUE(open.readReply());

  const CertificateFiles second = testing::makeCertificate(dir.path(), "second");
  copyFile(second.cert, certFile);
  copyFile(second.key, keyFile);
  ASSERT_TRUE(running->server().reloadTLS());
  ASSERT_TRUE(open.send(get("/after")));
  const auto reply = open.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "tls GET /after 0");
  TLSClient renewed(running->port(), second.cert);
  ASSERT_TRUE(renewed.connected()) << renewed.error();
  EXPECT_EQ(renewed.peerName(), "second");
  EXPECT_FALSE(TLSClient(running->port(), first.cert).connected());

  // Unusable files leave the second certificate in use.
  ASSERT_TRUE(base::replaceFile(certFile, "kaputt\n"));
  const base::Status reloaded = running->server().reloadTLS();
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().text(), "tls certificate " + certFile + ": holds no PEM certificate");
  TLSClient kept(running->port(), second.cert);
  ASSERT_TRUE(kept.connected()) << kept.error();
  EXPECT_EQ(kept.peerName(), "second");
}

TEST(TLS, ReloadWithoutTLSFails) {
  Server server(echo);
  EXPECT_FALSE(server.reloadTLS());
}

}  // namespace
}  // namespace kestrune::http
