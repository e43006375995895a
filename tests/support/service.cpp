/*
 * Builds the service against a fake Divera API in a temporary directory and lets tests drive it by
 * direct calls or over HTTP. The constructor goes from directory to services, stored configuration
 * and root handler; both ways of sending requests share that handler and configuration. The
 * service's logger writes to a locked buffer that tests can search or wait on.
 */
#include "support/service.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "divera/transport.h"

namespace kestrune::testing {

std::string SharedLog::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// The whole text is searched at each wake-up, so a needle logged before the call counts at once.
bool SharedLog::waitFor(std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return grew_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
}

SharedLog::int_type SharedLog::overflow(int_type c) {
  if (c == traits_type::eof()) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  // xsputn takes the lock itself; holding mu_ here would deadlock, since the mutex is not
  // recursive.
  xsputn(&ch, 1);
  return c;
}

std::streamsize SharedLog::xsputn(const char* s, std::streamsize n) {
  {
    std::lock_guard lock(mu_);
    text_.append(s, static_cast<size_t>(n));
  }
  // Done after the lock is released, so that a woken reader need not wait for it again.
  grew_.notify_all();
  return n;
}

InProcessHandler inProcess(http::Handler handler) {
  return [handler = std::move(handler)](const http::Request& request) {
    return http::resolve(handler(request));
  };
}

TestService::TestService(const std::function<void(config::Config&)>& setup,
                         const std::function<void(const std::string& dir)>& prepare,
                         httpserver::ServerOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-service-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  // Must run before build, which is given the configuration path in this directory.
  if (prepare) prepare(dir_);
  auto built = httpserver::Services::build({.configPath = dir_ + "/config.json", .logger = logger_});
  if (!built) ADD_FAILURE() << built.error().text();
  services_ = std::move(*built);
  update([&](config::Config& cfg) {
    cfg.Divera.BaseURL = divera_.baseURL();
    cfg.Divera.AccessKey = kAccessKey;
    cfg.Divera.DryRun = false;
    // Failures answer at once, as without an outbox; the outbox's tests switch retries on.
    cfg.Divera.RetryMinutes = 0;
    // A message no mapping matches fails, so that the tests see every failure; those of
    // the other answer choose it.
    cfg.Ingress.Unmatched = std::string(config::kUnmatchedError);
    // Runs last, so that a test's own values win over those set above.
    if (setup) setup(cfg);
  });
  server_ = std::make_unique<httpserver::Server>(httpserver::Server::New(*services_, options));
  handler_ = server_->Handler();
  inProcess_ = inProcess(handler_);
}

TestService::~TestService() {
  running_.reset();  // no handler may run once the objects below go
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void TestService::update(const std::function<void(config::Config&)>& change) {
  auto status = services_->store().Update([&](config::Config& cfg) -> base::Status {
    change(cfg);
    return {};
  });
  if (!status) ADD_FAILURE() << status.error().text();
}

uint16_t TestService::port(const http::Options& options) {
  // Options count only when this call starts the server; while it runs, later ones are ignored
  // until stopServing().
  if (!running_) {
    http::Options served = options;
    // As start-up wires it: Divera calls run on the loop of the request's I/O thread.
    if (!served.onLoopThread) {
      served.onLoopThread = [](boost::asio::io_context& loop) -> std::shared_ptr<void> {
        return std::make_shared<divera::LoopCalls>(loop);
      };
    }
    running_ = std::make_unique<RunningServer>(handler_, served);
  }
  return running_->port();
}

http::Request makeRequest(std::string_view method, std::string_view target, std::string_view body,
                          std::initializer_list<std::pair<std::string_view, std::string_view>> headers) {
  http::Request request;
  request.method = method;
  request.target = target;
  // "/a?b=1" gives path "/a" and query "b=1"; without a question mark substr(0, npos) keeps the
  // whole target as path and the query is not set.
  const size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string_view::npos) request.rawQuery = target.substr(question + 1);
  for (const auto& [name, value] : headers) request.headers.add(name, value);
  request.body = body;
  request.remoteAddress = "127.0.0.1:40000";
  return request;
}

}  // namespace kestrune::testing
