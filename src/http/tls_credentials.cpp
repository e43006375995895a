#include "http/tls_credentials.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/buffer.hpp>

#include "base/atomic_file.h"

namespace kestrune::http {
namespace {

using Context = TLSCredentials::Context;

// The TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3 has
// only such suites and keeps OpenSSL's list.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL asks the terminal for the passphrase of an encrypted key unless told
// otherwise, which would hang a service's start or reload; no passphrase is known.
int noPassphrase(char*, int, int, void*) {
  return 0;
}

base::Error fileError(std::string_view what, const std::string& file, std::string_view reason) {
  return base::Error("tls " + std::string(what) + " " + file + ": " + std::string(reason),
                     base::ErrorKind::InvalidInput);
}

base::Result<std::shared_ptr<Context>> makeContext(const std::string& certFile, const std::string& keyFile) {
  auto cert = base::readFile(certFile);
  if (!cert) return base::fail(base::wrap("tls certificate: ", std::move(cert.error())));
  auto key = base::readFile(keyFile);
  if (!key) return base::fail(base::wrap("tls key: ", std::move(key.error())));

  std::shared_ptr<Context> context;
  try {
    context = std::make_shared<Context>(Context::tls_server);
  } catch (const std::exception& e) {
    return base::fail(std::string("tls: ") + e.what());
  }
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  // Renegotiation only serves attacks on a server that never asks for client certificates.
  SSL_CTX_set_options(native,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_default_passwd_cb(native, &noPassphrase);
  if (SSL_CTX_set_cipher_list(native, kTLS12Ciphers) != 1) return base::fail("tls: no usable cipher suite");

  // OpenSSL's reasons ("PEM lib") do not tell a wrong file from a damaged one.
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) {
    return base::fail(fileError("certificate", certFile,
                                cert->find("-----BEGIN CERTIFICATE-----") == std::string::npos
                                    ? "holds no PEM certificate"
                                    : "unusable certificate: " + ec.message()));
  }
  // Loading the key checks that it belongs to the certificate.
  context->use_private_key(boost::asio::buffer(*key), Context::pem, ec);
  if (ec) {
    const auto code = static_cast<unsigned long>(ec.value());
    std::string reason = "unusable private key: " + ec.message();
    if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH) {
      reason = "does not belong to the certificate in " + certFile;
    } else if (key->find("ENCRYPTED") != std::string::npos) {
      reason = "the private key is encrypted; store it without a passphrase";
    } else if (key->find("PRIVATE KEY-----") == std::string::npos) {
      reason = "holds no PEM private key";
    }
    return base::fail(fileError("key", keyFile, reason));
  }
  return context;
}

}  // namespace

TLSCredentials::TLSCredentials(std::string certFile, std::string keyFile, std::shared_ptr<Context> context)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), current_(std::move(context)) {}

base::Result<std::unique_ptr<TLSCredentials>> TLSCredentials::load(std::string certFile,
                                                                   std::string keyFile) {
  auto context = makeContext(certFile, keyFile);
  if (!context) return base::fail(std::move(context.error()));
  return std::unique_ptr<TLSCredentials>(
      new TLSCredentials(std::move(certFile), std::move(keyFile), std::move(*context)));
}

base::Status TLSCredentials::reload() {
  auto context = makeContext(certFile_, keyFile_);
  if (!context) return base::fail(std::move(context.error()));
  std::lock_guard lock(mu_);
  current_ = std::move(*context);
  return {};
}

std::shared_ptr<TLSCredentials::Context> TLSCredentials::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

}  // namespace kestrune::http
