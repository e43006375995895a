// The service's executable with its own TLS, as an administrator runs it with a
// certificate made by openssl: HTTPS only and only TLS 1.2 and 1.3, the login's
// Secure cookie and HSTS, SIGHUP reading the files again while connections stay,
// and unusable files fatal at the start but not at SIGHUP.
#include "support/tls.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/curl.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/scratch.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CertificateFiles;
using testing::CurlRun;
using testing::Process;
using testing::TLSClient;

// Goes to the service in GATEWAY_ADMIN_PASSWORD and is posted to /login by the cookie test, so
// both sides must use this one constant.
constexpr std::string_view kPassword = "ein-langes-passwort";

// Replaces the whole content. The temporary stream closes at the end of the statement, so the text
// is written out before the caller starts the service or signals it.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The SIGHUP test copies a second pair over files that the fixture has already put there. Without
// overwrite_existing, copy_file would throw on them.
void copyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// The status code curl printed last.
std::string statusOf(const CurlRun& run) {
  // For "ok\n200" this is "200". With no newline in the output, rfind gives npos, npos + 1 wraps
  // to 0, and the whole output is returned.
  return run.out.substr(run.out.rfind('\n') + 1);
}

class NativeTLS : public ::testing::Test {
 protected:
  NativeTLS() {
    copyFile(first.cert, certFile);
    copyFile(first.key, keyFile);
  }

  // Starts the service with `server` as its configuration's server member, the password
  // from the environment unless `withPassword` is false.
  std::unique_ptr<Process> start(const std::string& server, bool withPassword = true) {
    // The configuration is written below `dir` but named relatively on the command line, so it is
    // found because `dir` is handed to the process as well.
    fs::create_directories(dir.path() / "data");
    // `server` must be a complete JSON object: {"listen":"x"} becomes {"server":{"listen":"x"}}.
    writeFile(dir.file("data/config.json"), R"({"server":)" + server + "}");
    auto process = std::make_unique<Process>(
        std::vector<std::string>{KESTRUNE_BINARY, "-config", "data/config.json"},
        testing::ProcessOptions{
            withPassword ? std::vector<std::string>{"PATH=/usr/bin:/bin",
                                                    "GATEWAY_ADMIN_PASSWORD=" + std::string(kPassword)}
                         : std::vector<std::string>{"PATH=/usr/bin:/bin"},
            dir.path().string()});
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(process->started());
    return process;
  }

  std::string listen() const { return "127.0.0.1:" + std::to_string(port.port()); }

  // Starts the service with the served files and returns it once it answers over HTTPS.
  std::unique_ptr<Process> serve() {
    // Waits for the log line first and then makes a real request, so a test that goes on from here
    // has a service that completes handshakes with the first certificate.
    auto process = start(R"({"listen":")" + listen() + R"(","tls_cert_file":")" + certFile +
                         R"(","tls_key_file":")" + keyFile + R"("})");
    EXPECT_TRUE(process->waitForOutput("listening on " + listen() + " with TLS (dry_run=false)\n", 30s))
        << process->out();
    EXPECT_EQ(statusOf(https(first.cert, {url("/healthz")})), "200") << process->out();
    return process;
  }

  std::string url(std::string_view path) const { return "https://" + listen() + std::string(path); }

  // curl over HTTPS trusting only `ca`.
  static CurlRun https(const std::string& ca, std::vector<std::string> args) {
    // The test certificates verify against themselves, so the file passed as `ca` also says which
    // certificate the service is expected to present.
    args.insert(args.begin(), {"--cacert", ca});
    return testing::curl(std::move(args));
  }

  testing::TempDir dir;
  const testing::ReservedPort port;
  const CertificateFiles first = testing::makeCertificate(dir.path(), "first");
  const std::string certFile = dir.file("served.crt");
  const std::string keyFile = dir.file("served.key");
};

TEST_F(NativeTLS, ServesHTTPSWithTLS12And13Only) {
  const auto process = serve();
  const CurlRun health = https(first.cert, {"--include", url("/healthz")});
  EXPECT_EQ(health.exitStatus, 0) << health.err;
  // The line breaks on both sides make this match a complete header line, so a longer value or a
  // further directive would not pass.
  EXPECT_NE(health.out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos)
      << health.out;

  // --tlsv1.x sets just the lowest version curl accepts. The 1.2 case needs --tls-max too, or both
  // sides would settle on 1.3 and the case would prove nothing about 1.2.
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool served;
  };
  // Security level 0 lets the client offer the old versions at all, so that a refusal
  // comes from the service.
  const Case cases[] = {
      {"TLS 1.3", {"--tlsv1.3"}, true},
      {"TLS 1.2", {"--tlsv1.2", "--tls-max", "1.2"}, true},
      {"TLS 1.1", {"--tlsv1.1", "--tls-max", "1.1", "--ciphers", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.0", {"--tlsv1.0", "--tls-max", "1.0", "--ciphers", "DEFAULT@SECLEVEL=0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    args.push_back(url("/healthz"));
    const CurlRun run = https(first.cert, args);
    if (c.served) {
      EXPECT_EQ(statusOf(run), "200") << run.err;
    } else {
      // 35 is curl's exit status for a failed TLS handshake, which has many causes. The alert text
      // narrows it to a version refused by the peer.
      EXPECT_EQ(run.exitStatus, 35);
      EXPECT_NE(run.err.find("alert protocol version"), std::string::npos) << run.err;
    }
  }

  // Plain HTTP to the TLS port must yield no HTTP reply at all, not even a redirect. curl reports
  // the status as 000 when it received none.
  const CurlRun plain = testing::curl({"http://" + listen() + "/healthz"});
  EXPECT_NE(plain.exitStatus, 0);
  EXPECT_EQ(statusOf(plain), "000");
}

TEST_F(NativeTLS, LoginSetsASecureCookie) {
  const auto process = serve();
  // --data-urlencode turns the request into a form POST, and --include puts the reply's headers
  // into the output that is searched below.
  const CurlRun login =
      https(first.cert, {"--include", "--data-urlencode", "username=admin", "--data-urlencode",
                         "password=" + std::string(kPassword), url("/login")});
  EXPECT_EQ(statusOf(login), "303") << login.out << login.err;
  EXPECT_NE(login.out.find("\r\nSet-Cookie: ks_session="), std::string::npos) << login.out;
  // The trailing line break pins Secure as the last attribute, after HttpOnly and SameSite in this
  // order.
  EXPECT_NE(login.out.find("; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos) << login.out;
  EXPECT_NE(login.out.find("\r\nStrict-Transport-Security: max-age=31536000\r\n"), std::string::npos);
}

TEST_F(NativeTLS, SighupReadsTheFilesAgainAndKeepsOpenConnections) {
  const auto process = serve();
  // This connection completes its handshake under the first certificate, before the files change.
  // Reading the first reply in full leaves it idle and ready for a second request.
  TLSClient open(port.port(), first.cert);
  ASSERT_TRUE(open.connected()) << open.error();
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(open.send(health));
  ASSERT_TRUE(open.readReply());

  const CertificateFiles second = testing::makeCertificate(dir.path(), "second");
  // Both files are replaced before the signal. A SIGHUP between the two copies would meet the new
  // certificate with the old key.
  copyFile(second.cert, certFile);
  copyFile(second.key, keyFile);
  process->signal(SIGHUP);
  // A signal is handled asynchronously, so the new handshakes below must wait for this line or
  // they could still get the first certificate.
  ASSERT_TRUE(process->waitForOutput("tls certificate and key read again\n", 10s)) << process->out();
  ASSERT_TRUE(open.send(health));
  const auto reply = open.readReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(statusOf(https(second.cert, {url("/healthz")})), "200");
  // 60 is curl's exit status for a peer certificate it cannot verify: the handshake reached the
  // service, but `first` does not vouch for what it presented.
  EXPECT_EQ(https(first.cert, {url("/healthz")}).exitStatus, 60) << "the old certificate is no longer served";

  // A damaged key is logged and the second certificate stays.
  writeFile(keyFile, "kaputt\n");
  process->signal(SIGHUP);
  EXPECT_TRUE(process->waitForOutput(
      "tls reload failed, the certificate in use stays: tls key " + keyFile + ": holds no PEM private key\n",
      10s))
      << process->out();
  // The certificate file still holds the second certificate, so this shows that the pair in memory
  // survives a reload that fails on the key alone.
  EXPECT_EQ(statusOf(https(second.cert, {url("/healthz")})), "200");
  EXPECT_FALSE(process->wait(0ms)) << "still serving";
}

TEST_F(NativeTLS, UnusableSettingsOrFilesAtTheStartAreFatal) {
  const std::string missing = dir.file("missing.key");
  struct Case {
    const char* name;
    std::string server;
    std::string message;
  };
  // One row for a setting that is incomplete, one for a file that cannot be opened and one for a
  // file that opens but has the wrong content.
  const Case cases[] = {
      {"a certificate without a key",
       R"({"listen":")" + listen() + R"(","tls_cert_file":")" + certFile + R"("})",
       "server.tls_cert_file und server.tls_key_file müssen beide gesetzt oder beide leer sein"},
      {"a missing key file",
       R"({"listen":")" + listen() + R"(","tls_cert_file":")" + certFile + R"(","tls_key_file":")" + missing +
           R"("})",
       "tls key: open " + missing + ": No such file or directory"},
      {"the certificate as the key",
       R"({"listen":")" + listen() + R"(","tls_cert_file":")" + certFile + R"(","tls_key_file":")" +
           certFile + R"("})",
       "tls key " + certFile + ": holds no PEM private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a password in the environment: the start must not have made one.
    const auto process = start(c.server, false);
    // The process must end by itself with status 1. One that kept running past the 30 seconds
    // would fail here as well.
    EXPECT_EQ(process->wait(30s), 1);
    // The leading space and the newline require the message to stand at the end of a log line,
    // whatever prefix comes before it.
    EXPECT_NE(process->out().find(" " + c.message + "\n"), std::string::npos) << process->out();
    EXPECT_EQ(process->out().find("listening on"), std::string::npos) << process->out();
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "initial_admin_password"));
  }
}

}  // namespace
}  // namespace kestrune
