// The whole service in-process for tests: the service's objects as start-up builds
// them over a configuration in a fresh temporary directory, the fake Divera API with
// the client pointed at it, the Server with a logger whose lines can be read back,
// and on request the HTTP server on 127.0.0.1 with an ephemeral port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "config/config.h"
#include "config/store.h"
#include "http/handler.h"
#include "httpserver/server.h"
#include "httpserver/services.h"
#include "support/fake_divera.h"
#include "support/loopback.h"

namespace kestrune::testing {

// An output buffer that many threads may write while a test reads it.
class SharedLog : public std::streambuf {
 public:
  std::string text() const;
  // Waits until the text contains `needle`; false when `limit` passed first.
  bool waitFor(std::string_view needle, std::chrono::milliseconds limit) const;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::string text_;
};

// A handler whose replies are made on the calling thread, as a test sends requests
// in-process: work the handler hands back runs or is waited for right there.
using InProcessHandler = std::function<http::Response(const http::Request&)>;
InProcessHandler inProcess(http::Handler handler);

class TestService {
 public:
  // The access key the client sends to the fake Divera API.
  static constexpr std::string_view kAccessKey = "test-access-key";

  // Stores the default document with Divera pointed at the fake (dry run off, no
  // retries, the test access key, unmatched messages failing) after `setup` has edited
  // it. `prepare` may put files into the service's directory before anything is opened
  // there; the server gets `options`.
  explicit TestService(const std::function<void(config::Config&)>& setup = {},
                       const std::function<void(const std::string& dir)>& prepare = {},
                       httpserver::ServerOptions options = {});
  // Stops the HTTP server and removes the directory.
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  config::Store& store() { return services_->store(); }
  httpserver::Services& services() { return *services_; }
  // The directory of the configuration file and the journal.
  const std::string& dir() const { return dir_; }
  fakes::FakeDivera& divera() { return divera_; }
  // The service's root handler, as start-up installs it, its replies waited for.
  const InProcessHandler& handler() const { return inProcess_; }
  // Changes the stored document; the next request sees the change.
  void update(const std::function<void(config::Config&)>& change);
  // Everything the service logged so far.
  const SharedLog& log() const { return log_; }

  // The port of the HTTP server serving handler() on 127.0.0.1, started on first use
  // with `options`.
  uint16_t port(const http::Options& options = {});
  // Stops the HTTP server, if it runs, once the work it owes replies for has ended.
  void stopServing() { running_.reset(); }

 private:
  std::string dir_;
  fakes::FakeDivera divera_;
  SharedLog log_;
  std::ostream logStream_{&log_};
  base::Logger logger_{logStream_};
  std::unique_ptr<httpserver::Services> services_;
  std::unique_ptr<httpserver::Server> server_;
  http::Handler handler_;
  InProcessHandler inProcess_;
  std::unique_ptr<RunningServer> running_;
};

// A request built in-process as the engine would hand it to a handler.
http::Request makeRequest(std::string_view method, std::string_view target, std::string_view body = "",
                          std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {});

}  // namespace kestrune::testing
