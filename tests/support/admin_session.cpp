/*
 * Gives tests a complete admin server without a socket: requests are built by hand and passed
 * straight to the server's handler. An AdminSession creates a temporary directory, builds the
 * services on a config path inside it, stores a known password hash and only then creates the
 * server. Tests either sign a session token directly from the stored config or go through the
 * login form, and send requests with or without that cookie. The directory is removed with the
 * session.
 */
#include "support/admin_session.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>

#include "auth/auth.h"
#include "base/time.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;

// Hashing takes 150000 rounds, so every session of a test run shares one hash.
const std::string& knownPasswordHash() {
  // Computed on the first call and kept for the rest of the run.
  static const std::string hash = auth::HashPassword(kAdminPassword).value();
  return hash;
}

// Percent-encodes everything but the unreserved characters of URLs.
std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because std::isalnum and the table index below need values
  // that are not negative. An ampersand, byte 0x26, becomes %26.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Splits the target at its first question mark: "/a?b=1" gives the path "/a" and the query "b=1".
// The target is copied into the request, not moved, because it is still read for the split.
http::Request makeRequest(std::string method, std::string target, std::string body,
                          std::string_view contentType) {
  http::Request request;
  request.method = std::move(method);
  request.target = target;
  const size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.rawQuery = target.substr(question + 1);
  request.body = std::move(body);
  if (!contentType.empty()) request.headers.set("Content-Type", contentType);
  request.remoteAddress = "127.0.0.1:40000";
  return request;
}

http::Request makeFormRequest(std::string target, std::string body) {
  return makeRequest("POST", std::move(target), std::move(body), "application/x-www-form-urlencoded");
}

void addSession(http::Request& request, std::string_view token) {
  request.headers.add("Cookie", "ks_session=" + std::string(token));
}

// Cuts the cookie at its first semicolon, so "ks_session=abc; Path=/" gives "abc".
std::optional<std::string> sessionCookieOf(const http::Response& response) {
  for (std::string_view cookie : response.headers.values("Set-Cookie")) {
    if (!cookie.starts_with("ks_session=")) continue;
    cookie.remove_prefix(std::string_view("ks_session=").size());
    return std::string(cookie.substr(0, cookie.find(';')));
  }
  return std::nullopt;
}

// Reports problems with ADD_FAILURE and returns, as ASSERT macros cannot be used in a constructor.
// After such an early return there is no handler to send requests to.
AdminSession::AdminSession(base::Clock clock) : logger_(log_) {
  std::string pattern = (fs::temp_directory_path() / "kestrune-admin-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  configPath_ = dir_ + "/data/config.json";
  auto built = httpserver::Services::build({.configPath = configPath_, .logger = logger_, .clock = clock});
  if (!built) {
    ADD_FAILURE() << built.error().text();
    return;
  }
  services_ = std::move(*built);
  const auto set = services_->store().Update([](config::Config& cfg) {
    cfg.Server.AdminPasswordHash = knownPasswordHash();
    return base::Status();
  });
  EXPECT_TRUE(set) << set.error().text();
  server_ = std::make_unique<httpserver::Server>(httpserver::Server::New(*services_));
  handler_ = server_->Handler();
}

AdminSession::~AdminSession() {
  // The name is empty if no directory was created, and then there is nothing to remove.
  if (!dir_.empty()) fs::remove_all(dir_);
}

http::Response AdminSession::send(http::Request request) const {
  return http::resolve(handler_(request));
}

http::Response AdminSession::sendAsAdmin(http::Request request) const {
  addSession(request, sessionToken());
  return send(std::move(request));
}

// Skips the login and its password check. The expiry is an hour after the services' own clock, so
// the token also fits a session built with a clock set by the test.
std::string AdminSession::sessionToken() const {
  const std::shared_ptr<const config::Config> cfg = services_->store().snapshot();
  base::Instant expires = services_->clock()();
  expires.seconds += 3600;
  return auth::SignSession(cfg->Server.SessionSecret, cfg->Server.AdminUsername, expires).value();
}

std::string AdminSession::login(std::string_view user, std::string_view password) const {
  const std::string body = "username=" + formEncode(user) + "&password=" + formEncode(password);
  const http::Response response = send(makeFormRequest("/login", body));
  EXPECT_EQ(response.status, 303) << "login as " << user << " failed: " << response.body;
  return sessionCookieOf(response).value_or("");
}

}  // namespace kestrune::testing
