// The server's side of TLS: the certificate chain and private key read from two PEM
// files into an OpenSSL context that speaks TLS 1.2 and 1.3 only, and its
// replacement when the files are read again. Each connection keeps the context
// that was current at its accept, so a replacement never touches open sessions.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kestrune::http {

class TLSCredentials {
 public:
  using Context = boost::asio::ssl::context;

  // Reads both files; the error names the file that cannot be read or used (missing,
  // unreadable, no PEM, an encrypted key, a key that does not match the certificate).
  static base::Result<std::unique_ptr<TLSCredentials>> load(std::string certFile, std::string keyFile);

  // Reads both files again and uses them for every handshake from now on; when they do
  // not make a working pair, the credentials in use stay and the error says why.
  // Safe from any thread.
  base::Status reload();

  // The context for a connection accepted now; safe from any thread.
  std::shared_ptr<Context> current() const;

  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  TLSCredentials(std::string certFile, std::string keyFile, std::shared_ptr<Context> context);

  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<Context> current_;  // guarded by mu_
};

}  // namespace kestrune::http
