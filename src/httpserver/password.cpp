/*
 * Replaces the administrator's password on a form post and keeps the posting browser logged in.
 * Cheap checks run first: the form, the new password's length and the wait for this address. Then,
 * under one hash slot, the current password is verified and the new one hashed. A single store
 * update swaps the hash, ends the sessions and issues a fresh token, which goes out as a cookie
 * only once that update is saved.
 */
#include <string>
#include <string_view>

#include "auth/auth.h"
#include "base/utf8.h"
#include "httpserver/client_address.h"
#include "httpserver/hash_gate.h"
#include "httpserver/limits.h"
#include "httpserver/login_throttle.h"
#include "httpserver/replies.h"
#include "httpserver/server.h"
#include "httpserver/session_cookie.h"
#include "httpserver/sessions.h"

namespace kestrune::httpserver {
namespace {

constexpr std::string_view kWrongCurrentPassword = "Das aktuelle Passwort ist falsch.";
constexpr std::string_view kTooManyFailures =
    "Zu viele fehlgeschlagene Versuche. Bitte später erneut versuchen.";

// Code points, not bytes: an umlaut counts as one character; every invalid byte counts as one.
size_t runeCount(std::string_view text) {
  size_t count = 0;
  // Advances by the size of the decoded rune: "für" is four bytes but counts three.
  for (size_t pos = 0; pos < text.size(); pos += base::decodeRune(text, pos).size) ++count;
  return count;
}

// The German complaint about `password` as a new password, or the empty text.
std::string newPasswordProblem(std::string_view password) {
  if (runeCount(password) < limits::kMinPasswordRunes) {
    return "Passwort muss mindestens " + std::to_string(limits::kMinPasswordRunes) + " Zeichen haben";
  }
  // The upper limit counts bytes, unlike the lower one, so a password full of umlauts reaches it
  // with fewer characters.
  if (password.size() > limits::kMaxPasswordBytes) {
    return "Das Passwort darf höchstens " + std::to_string(limits::kMaxPasswordBytes) + " Byte lang sein.";
  }
  return {};
}

}  // namespace

http::Response Server::changePassword(const http::Request& request) const {
  const Client from = client(request);
  const http::Form form = request.form();
  if (form.error) return http::Response::plainText(400, form.error->text());
  const std::string_view password = http::firstValue(form.values, "password");
  if (const std::string problem = newPasswordProblem(password); !problem.empty()) {
    return http::Response::plainText(400, problem);
  }
  // Whoever holds a session must still know the password to replace it, and may guess
  // it no faster than at the login form.
  if (const int64_t wait = logins->wait(from.address, clock().seconds); wait > 0) {
    return withRetryAfter(http::Response::plainText(429, kTooManyFailures), wait);
  }
  const std::string_view current = http::firstValue(form.values, "current_password");
  // Held to the end of the method: `user` refers into this snapshot and is still read after the
  // store has been updated.
  const std::shared_ptr<const config::Config> cfg = store.snapshot();
  const std::string& user = cfg->Server.AdminUsername;

  // Declared outside the block so that the slot is given back before the configuration is saved.
  base::Result<std::string> hash;
  {
    const base::Result<HashSlot> slot = hashSlot();
    if (!slot) {
      return withRetryAfter(http::Response::plainText(503, slot.error().text()),
                            limits::kHashBusyRetryAfter.count());
    }
    bool matches = false;
    // An overlong entry is never handed to the hash check; it stays a mismatch and counts as a
    // failed attempt like any other.
    if (current.size() <= limits::kMaxPasswordBytes) {
      const base::Result<bool> checked =
          auth::CheckPassword(request.stop, cfg->Server.AdminPasswordHash, current);
      // A check that could not be completed says nothing about the password, so it is not counted
      // against the address.
      if (!checked) return http::Response::plainText(503, checked.error().text());
      matches = *checked;
    }
    if (!matches) {
      logins->failed(from.address, clock().seconds);
      adminEvent(AdminEvent::PasswordChangeFailed, user, from);
      return http::Response::plainText(400, kWrongCurrentPassword);
    }
    hash = auth::HashPassword(password);
  }
  if (!hash) return http::Response::plainText(500, hash.error().text());

  // Every session ends with the old secret; this page stays logged in with one under the new.
  std::string token;
  const base::Status saved = store.Update([&](config::Config& next) -> base::Status {
    // Moves the hash out, so this callback can fill only one configuration. An error from a later
    // step is returned as the update's status.
    next.Server.AdminPasswordHash = std::move(*hash);
    if (auto ended = endAllSessions(next.Server); !ended) return ended;
    base::Result<std::string> fresh = newSessionToken(next.Server, clock(), limits::kSessionLifetime);
    if (!fresh) return base::fail(std::move(fresh.error()));
    token = std::move(*fresh);
    return base::Status();
  });
  if (!saved) return http::Response::plainText(500, saved.error().text());
  // Reached only after a successful save, so a failed one does not report success to the throttle.
  logins->succeeded(from.address);
  adminEvent(AdminEvent::PasswordChanged, user, from);
  http::Response response = http::Response::redirect(request, "/ui/", 303);
  response.headers.add("Set-Cookie", sessionCookie(token, limits::kSessionLifetime, from.tls));
  return response;
}

}  // namespace kestrune::httpserver
