// A test bed for the admin side and everything behind the service's handler: the
// service's objects as start-up builds them over a configuration in a fresh
// temporary directory whose administrator is kAdminUser with the password
// kAdminPassword, the Server over them, and requests sent in-process through
// Server::Handler().
#pragma once

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/time.h"
#include "config/store.h"
#include "http/handler.h"
#include "httpserver/server.h"
#include "httpserver/services.h"

namespace kestrune::testing {

inline constexpr std::string_view kAdminUser = "admin";
inline constexpr std::string_view kAdminPassword = "Feuerwehr-Passwort";

// A request as the HTTP engine hands it to a handler; `target` may carry a query.
// A non-empty `contentType` is sent as "Content-Type".
http::Request makeRequest(std::string method, std::string target, std::string body = {},
                          std::string_view contentType = {});

// `request` with an URL-encoded form body, as a browser posts a form.
http::Request makeFormRequest(std::string target, std::string body);

// Adds "Cookie: ks_session=<token>" to `request`.
void addSession(http::Request& request, std::string_view token);

// The value of the ks_session cookie that `response` sets, or nothing.
std::optional<std::string> sessionCookieOf(const http::Response& response);

class AdminSession {
 public:
  // Builds the services (the default document plus the known password hash) with `clock`
  // as the service's time, and the server over them.
  explicit AdminSession(base::Clock clock = base::now);
  // Removes the directory and everything in it.
  ~AdminSession();
  AdminSession(const AdminSession&) = delete;
  AdminSession& operator=(const AdminSession&) = delete;

  config::Store& store() { return services_->store(); }
  journal::Journal& journal() { return services_->journal(); }
  const httpserver::Server& server() const { return *server_; }
  // The configuration file.
  const std::string& configPath() const { return configPath_; }
  // Everything the server logged so far.
  std::string log() const { return log_.str(); }

  // The reply of the service's root handler, as the engine would send it.
  http::Response send(http::Request request) const;
  // The same with a valid session of the configured administrator (see sessionToken).
  http::Response sendAsAdmin(http::Request request) const;

  // A token the gate accepts now by the service's clock: signed for the stored user
  // name and secret, valid for an hour. Cheap, unlike login().
  std::string sessionToken() const;
  // Logs in through "POST /login" and returns the new session token; a failed login
  // fails the calling test and returns the empty text.
  std::string login(std::string_view user = kAdminUser, std::string_view password = kAdminPassword) const;

 private:
  std::string dir_;
  std::string configPath_;
  std::ostringstream log_;
  base::Logger logger_;
  std::unique_ptr<httpserver::Services> services_;
  std::unique_ptr<httpserver::Server> server_;
  http::Handler handler_;
};

}  // namespace kestrune::testing
