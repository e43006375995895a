#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "httpserver/client_address.h"
#include "httpserver/limits.h"
#include "httpserver/server.h"

namespace kestrune::httpserver {
namespace {

std::string_view describe(AdminEvent event) {
  switch (event) {
    case AdminEvent::LoginFailed:
      return "login failed";
    case AdminEvent::LoginSucceeded:
      return "login succeeded";
    case AdminEvent::LoggedOut:
      return "logout";
    case AdminEvent::PasswordChanged:
      return "password changed";
    case AdminEvent::PasswordChangeFailed:
      return "password change failed";
    case AdminEvent::SessionsEnded:
      return "sessions ended";
  }
  return "admin event";
}

// The journal keeps the events an administrator asks about afterwards.
std::optional<journal::AdminEventKind> journalKind(AdminEvent event) {
  switch (event) {
    case AdminEvent::LoginFailed:
      return journal::AdminEventKind::LoginFailed;
    case AdminEvent::LoginSucceeded:
      return journal::AdminEventKind::LoginOK;
    case AdminEvent::PasswordChanged:
      return journal::AdminEventKind::PasswordChanged;
    default:
      return std::nullopt;
  }
}

}  // namespace

void Server::adminEvent(AdminEvent event, std::string_view user, const Client& client) const {
  // The name is whatever a stranger typed: quoted, so that it cannot forge a line, and
  // cut short, so that it cannot flood the log.
  std::string line(describe(event));
  line += " user=";
  line += base::goQuote(user.substr(0, limits::kLoggedUserBytes));
  if (user.size() > limits::kLoggedUserBytes) line += "...";
  line += " addr=";
  line += client.address;
  logger.print(line);
  if (const auto kind = journalKind(event)) noteAdmin(*kind, user, client);
}

}  // namespace kestrune::httpserver
